// The hash router: patterns with ":name" parts, the best-scoring match wins, later ones on ties.
import { parseHash, matchRoute, routeScore } from "./util.js";
import { h, replace } from "./dom.js";
import { shared } from "./shared.js";

const LEAVE = "You have unsaved changes. Leave this page without saving?";

export function createRouter() {
  const table = []; // [{pattern, spec}] in first-registration order
  let outlet = null;
  let drawing = 0;
  let current = null;
  let dirty = false;
  let shownHash = null;

  function find(path) {
    let best = null;
    let bestScore = -1;
    for (const entry of table) {
      const params = matchRoute(entry.pattern, path);
      if (!params) continue;
      const score = routeScore(entry.pattern);
      if (score >= bestScore) {
        best = { ...entry, params };
        bestScore = score;
      }
    }
    return best;
  }

  function route(pattern, spec) {
    const at = table.findIndex((e) => e.pattern === pattern);
    if (at >= 0) table[at] = { pattern, spec };
    else table.push({ pattern, spec });
    const Vuo = shared.Vuo;
    if (spec.menu && !pattern.includes(":") && Vuo) {
      Vuo.menu.add({ ...spec.menu, label: spec.menu.label || spec.title, route: pattern, feature: spec.feature, perm: spec.perm });
    }
  }

  const norm = (path) => (String(path).startsWith("/") ? String(path) : "/" + path);
  const href = (path) => "#" + norm(path);

  function go(path, { replace: rep } = {}) {
    const target = href(path);
    if (rep) {
      history.replaceState(history.state, "", target);
      draw();
    } else if (location.hash === target) {
      draw();
    } else {
      location.hash = target;
    }
  }

  function hasRoute(path) {
    return !!find(parseHash(path).path);
  }

  function requirements(path) {
    const m = find(parseHash(path).path);
    return m ? { feature: m.spec.feature, perm: m.spec.perm, public: !!m.spec.public } : null;
  }

  function titleFor(path) {
    const m = find(parseHash(path).path);
    return m ? m.spec.title ?? null : null;
  }

  function cleanupCurrent() {
    if (!current) return;
    const fns = current.cleanups.splice(0).reverse();
    for (const fn of fns) {
      try {
        fn();
      } catch (e) {
        console.error("cleanup failed", e);
      }
    }
    current.controller.abort();
  }

  function stateEl(title, text, withHome) {
    const ui = shared.Vuo.ui;
    return ui.empty({ title, text, icon: "shield", action: withHome ? { label: "Go to the start page", href: "#/" } : null });
  }

  async function draw() {
    const Vuo = shared.Vuo;
    const n = ++drawing;
    const focusAtStart = document.activeElement;
    cleanupCurrent();
    dirty = false;
    const hash = location.hash || "#/";
    shownHash = hash;
    const { path, query } = parseHash(hash);
    const m = find(path);
    const signedIn = !!Vuo.state.me;
    if (!signedIn && !(m && m.spec.public)) {
      if (path !== "/signin") {
        const next = path === "/" ? "" : "?next=" + encodeURIComponent(path);
        history.replaceState(history.state, "", "#/signin" + next);
        return draw();
      }
    }
    const controller = new AbortController();
    const el = h("div", { class: "page", tabindex: "-1" });
    const record = { path, cleanups: [], controller, el };
    current = record;
    const spec = m ? m.spec : null;
    const bare = !signedIn || !!(spec && (spec.bare ?? spec.public));
    const fresh = () => n === drawing;
    const refusal = !m ? ["That page does not exist", "The address may be mistyped, or the page has moved.", true]
      : spec.feature && Vuo.state.features[spec.feature] === false ? ["This feature is switched off", "Ask an administrator to turn it on."]
        : spec.perm && !Vuo.can(spec.perm) ? ["You do not have access to this page", "Ask an administrator if you need it."] : null;
    const failed = (e) => {
      if (!fresh() || (e && e.name === "AbortError")) return;
      if (!(e && e.status === 401)) console.error(e);
      replace(el, Vuo.ui.errorPanel(e, { retry: () => draw() }),
        h("p", { class: "page-home" }, Vuo.ui.button({ label: "Go to the start page", href: "#/", icon: "home" })));
    };
    // A title the page sets while it starts is shown in place of the route's own.
    let titled = false;
    let early;
    const ctx = {
      params: m ? m.params : {},
      query,
      el,
      signal: controller.signal,
      path,
      setTitle: (t) => {
        if (!fresh()) return;
        if (titled) Vuo.emit("title", t);
        else early = t;
      },
      onCleanup: (fn) => record.cleanups.push(fn),
      setDirty: (flag) => {
        if (fresh()) dirty = !!flag;
      },
      // A page that fails after it is drawn (a read it makes again later) shows what a failed draw shows.
      fail: (e) => failed(e),
    };
    // The page starts first, so the questions it asks go out before the old page is taken down and the shell
    // follows the route; what it builds meanwhile stays off the document until it is drawn.
    const drawn = refusal ? null : (async () => spec.render(ctx))();
    if (!fresh()) {
      // It went somewhere else while it started: what it draws is dropped.
      drawn?.catch(() => {});
      return;
    }
    // The old page goes first: taking down the focus it holds works the layout out, which is cheap only
    // while nothing else has changed yet.
    replace(outlet, el);
    Vuo.emit("route", { path, spec, bare });
    Vuo.emit("title", early !== undefined ? early : spec ? spec.title ?? null : null);
    titled = true;
    if (refusal) {
      el.appendChild(stateEl(...refusal));
      return;
    }
    // A screen whose code is loaded is drawn before the placeholder could ever be shown.
    const placeholder = Vuo.ui.loading();
    el.appendChild(placeholder);
    try {
      const out = await drawn;
      if (!fresh()) return;
      if (out instanceof Node) {
        placeholder.remove();
        el.appendChild(out);
      } else {
        placeholder.remove();
      }
      // Focus moves to the new page unless the person has meanwhile focused something outside it (the search box).
      // It moves in the next frame, whose layout it then shares instead of forcing one of its own; a focus that
      // lands somewhere in between is a later choice and stays.
      const had = document.activeElement;
      if (had === focusAtStart || !had || had === document.body || outlet.contains(had) || !had.isConnected) {
        requestAnimationFrame(() => {
          if (fresh() && el.isConnected && document.activeElement === had) el.focus({ preventScroll: true });
        });
      }
      Vuo.emit("page", { path, el, signal: controller.signal });
    } catch (e) {
      failed(e);
    }
  }

  function onHashChange() {
    if (dirty && location.hash !== shownHash) {
      if (!window.confirm(LEAVE)) {
        history.replaceState(history.state, "", shownHash);
        return;
      }
      dirty = false;
    }
    draw();
  }

  function start(el) {
    outlet = el;
    window.addEventListener("hashchange", onHashChange);
    window.addEventListener("beforeunload", (e) => {
      if (!dirty) return;
      e.preventDefault();
      e.returnValue = "";
    });
    draw();
  }

  return {
    route,
    go,
    href,
    hasRoute,
    reload: () => draw(),
    requirements,
    titleFor,
    get current() {
      return current;
    },
    start,
    patterns: () => table.map((e) => e.pattern),
    find,
  };
}

