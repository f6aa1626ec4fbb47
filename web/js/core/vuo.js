// The app object: every page reaches the server, the router, events and the catalogue through it.
import { api, VuoError, store } from "./api.js";
import { createRouter } from "./router.js";
import { can as canPerm } from "./util.js";
import * as util from "./util.js";
import { fmt } from "./fmt.js";
import { ui } from "./ui.js";
import { shared } from "./shared.js";

const listeners = new Map();
const menuEntries = new Map();
const hidden = new Set();
const router = createRouter();

function matchesEvent(pattern, name) {
  return pattern.endsWith("*") ? name.startsWith(pattern.slice(0, -1)) : pattern === name;
}

export const Vuo = {
  VuoError,
  state: { me: null, meta: null, settings: {}, features: {} },
  on(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => Vuo.off(name, fn);
  },
  off(name, fn) {
    listeners.get(name)?.delete(fn);
  },
  emit(name, data) {
    for (const [pattern, set] of [...listeners.entries()]) {
      if (!matchesEvent(pattern, name)) continue;
      for (const fn of [...set]) {
        try {
          fn(data, name);
        } catch (e) {
          console.error("listener for " + name + " failed", e);
        }
      }
    }
  },
  can(perm) {
    if (!perm) return true;
    // A list asks for every right in it, as a page the server checks twice over does.
    if (Array.isArray(perm)) return perm.every((p) => Vuo.can(p));
    const me = Vuo.state.me;
    if (!me) return false;
    return canPerm(me.permissions || [], perm, !!me.superadmin);
  },
  get billing() {
    return Vuo.state.features.credits !== false;
  },
  hasCommand(name) {
    return (Vuo.state.meta?.commands || []).some((c) => c.name === name && c.allowed !== false);
  },
  hasResource(name) {
    return (Vuo.state.meta?.resources || []).some((r) => r.name === name);
  },
  resource(name) {
    return (Vuo.state.meta?.resources || []).find((r) => r.name === name);
  },
  command(name) {
    return (Vuo.state.meta?.commands || []).find((c) => c.name === name);
  },
  menu: {
    add(entry) {
      menuEntries.set(entry.route, { ...entry });
    },
    hide(route) {
      hidden.add(route);
    },
    isHidden(route) {
      return hidden.has(route);
    },
    items() {
      return [...menuEntries.values()];
    },
  },
  signedIn(token, next = "/", answer = null) {
    api.setToken(token);
    // The start page says "Welcome" rather than "Welcome back" to a person signing in for the first time.
    try {
      if (answer && answer.first_sign_in === true) sessionStorage.setItem("vuo.firstSignIn", "1");
      else sessionStorage.removeItem("vuo.firstSignIn");
    } catch {
      /* storage may be refused; the greeting is all that depends on it */
    }
    // Replace, so the history keeps no address that carried a token.
    history.replaceState(history.state, "", location.pathname + location.search + "#" + (String(next).startsWith("/") ? next : "/" + next));
    location.reload();
  },
  async signOut() {
    try {
      await api.command("auth.logout", {}, { quiet401: true });
    } catch {
      /* signing out locally is enough */
    }
    api.setToken(null);
    history.replaceState(history.state, "", location.pathname + location.search + "#/signin");
    location.reload();
  },
  async init() {
    try {
      Vuo.state.meta = await api.get("meta", undefined, { quiet401: true });
    } catch (e) {
      // The server refuses even the catalogue to a token it no longer knows: drop it and ask as a visitor.
      if (e.status !== 401 || !api.token()) throw e;
      api.setToken(null);
      Vuo.state.meta = await api.get("meta", undefined, { quiet401: true });
    }
    if (api.token()) {
      try {
        Vuo.state.me = await api.command("auth.whoami", {}, { quiet401: true });
      } catch {
        api.setToken(null);
        Vuo.state.me = null;
      }
    }
    const quiet = (p) => p.catch(() => null);
    const [settings, modules, ownName] = await Promise.all([
      Vuo.hasCommand("system.public_settings") ? quiet(api.command("system.public_settings", {}, { quiet401: true })) : null,
      Vuo.state.me && Vuo.hasCommand("system.modules") ? quiet(api.command("system.modules", {}, { quiet401: true })) : null,
      // The public settings hold the installation's name; a signed-in person sees their organisation's own.
      Vuo.state.me && Vuo.hasCommand("system.setting") ? quiet(api.command("system.setting", { key: "app.name" }, { quiet401: true })) : null,
    ]);
    Vuo.state.settings = settings && typeof settings === "object" ? settings : {};
    if (typeof ownName?.value === "string" && ownName.value) Vuo.state.settings["app.name"] = ownName.value;
    const features = {};
    const list = Array.isArray(modules) ? modules : modules?.items || modules?.modules || [];
    for (const m of list) if (m && m.name) features[m.name] = m.enabled !== false;
    for (const [k, v] of Object.entries(Vuo.state.settings)) {
      if (!k.startsWith("features.")) continue;
      const name = k.slice("features.".length);
      if (!(name in features)) features[name] = v !== false;
    }
    Vuo.state.features = features;
  },
  api,
  route: router.route,
  go: router.go,
  href: router.href,
  hasRoute: router.hasRoute,
  reload: router.reload,
  router,
  ui,
  fmt,
  util,
  store,
};

shared.Vuo = Vuo;
