// Map services (free and paid backgrounds and layers, their keys) and imagery suppliers.
import { h, replace } from "../core/dom.js";
import { canOpen } from "../pages/can-open.js";
import { runAction } from "../views/run.js";
import { needsKey, withKey, groupServers, isDated, kindWord } from "./services-lib.js";

const isOn = (s) => s.enabled !== false && !needsKey(s);

// The check action's answer in a sentence.
export function checkAnswer(a) {
  if (!a || typeof a !== "object") return "The service gave no answer.";
  const how = [a.status ? "status " + a.status : null, typeof a.ms === "number" ? a.ms + " ms" : null, a.content_type || null].filter(Boolean).join(", ");
  return (a.ok ? "It answered" : "It did not answer as it should") + (how ? " (" + how + ")." : ".");
}

export function servicesPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const page = h("div", { class: "page" });
    const canWrite = Vuo.can("map_servers:write");
    const withProviders = Vuo.hasResource("imagery_providers") && Vuo.can("imagery_providers:read");
    let servers = [];
    let providers = [];

    async function load() {
      const [a, b] = await Promise.all([
        Vuo.api.list("map_servers", { sort: "name", limit: 200 }, { signal: ctx.signal }),
        withProviders ? Vuo.api.list("imagery_providers", { sort: "name", limit: 200 }, { signal: ctx.signal }).catch(() => null) : null,
      ]);
      return { servers: a?.items || [], providers: b?.items || [] };
    }
    function take(got) {
      servers = got.servers;
      providers = got.providers;
    }

    function addKey(server) {
      const id = ui.nextId("key");
      const box = h("input", { type: "password", id, autocomplete: "off" });
      const save = ui.button({ label: "Save and turn on", variant: "primary" });
      const dlg = ui.modal({ title: "Add a key for " + server.name, content: [
        ui.field({ label: "Key", id }, box),
        h("p", { class: "muted" }, "This is a paid service. Sign up with the supplier, then copy the key they give you."),
        h("p", { class: "muted" }, "The key becomes part of the map address, so people who open your maps can see it. If the supplier allows it, limit the key to your own website."),
      ], actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), save] });
      save.addEventListener("click", ui.busy(save, async () => {
        if (!box.value.trim()) {
          ui.toast("Paste the key first.", "warning");
          return;
        }
        try {
          await Vuo.api.update("map_servers", server.id, { url: withKey(server.url, box.value), enabled: true });
          ui.toast(server.name + " is on.", "success");
          dlg.close();
          refresh();
        } catch (e) {
          ui.toast(e.message, "danger");
        }
      }));
    }

    async function setEnabled(resource, doc, on) {
      try {
        await Vuo.api.update(resource, doc.id, { enabled: on });
        refresh();
      } catch (e) {
        ui.toast(e.message, "danger");
      }
    }

    function serverRow(s) {
      const res = Vuo.resource("map_servers");
      const check = (res?.actions || []).find((a) => a.name === "check");
      const waiting = needsKey(s);
      const state = waiting ? ui.badge("Needs a key", "warning") : ui.badge(s.enabled === false ? "Off" : "On", s.enabled === false ? "neutral" : "success");
      const items = [
        canOpen(Vuo, "/map_servers/" + s.id) ? { label: "Open", icon: "external", href: "#/map_servers/" + encodeURIComponent(s.id) } : null,
        check && check.allowed !== false ? { label: "Test it", icon: "activity", onClick: () => runAction(Vuo, res, s, { ...check, title: check.title || "Test it" }, (a) => ui.toast(checkAnswer(a), a?.ok ? "success" : "warning")) } : null,
      ].filter(Boolean);
      const act = !canWrite ? null : waiting
        ? ui.button({ label: "Add key", icon: "key", small: true, onClick: () => addKey(s) })
        : ui.button({ label: s.enabled === false ? "Turn on" : "Turn off", small: true, onClick: () => setEnabled("map_servers", s, s.enabled === false) });
      return h("li", { class: "service-row", dataset: { id: s.id } },
        h("span", { class: "service-icon" }, ui.icon(s.basemap ? "map" : "layers", 18)),
        h("span", { class: "service-text" }, h("span", { class: "service-name" }, String(s.name ?? "")),
          h("span", { class: "service-meta muted" }, [kindWord(s.layer_type), s.resolution, s.basemap ? "Background map" : "Layer", isDated(s) ? "Pick a date" : null].filter(Boolean).join(" · "))),
        state, act, items.length ? ui.menu({ items }) : null);
    }

    function providerRow(p) {
      const demo = p.kind === "demo";
      const products = Array.isArray(p.products) ? p.products.map((x) => (typeof x === "string" ? x : x?.name)).filter(Boolean).join(" and ") : "";
      return h("li", { class: "service-row" },
        h("span", { class: "service-icon" }, ui.icon("satellite", 18)),
        h("span", { class: "service-text" }, h("span", { class: "service-name" }, String(p.name ?? "")),
          h("span", { class: "service-meta muted" }, [demo ? "Free" : "Paid", demo ? "Sample pictures, made up by the app" : "Real supplier", products].filter(Boolean).join(" · "))),
        ui.badge(p.enabled === false ? "Off" : "On", p.enabled === false ? "neutral" : "success"),
        Vuo.can("imagery_providers:write") ? ui.button({ label: p.enabled === false ? "Turn on" : "Turn off", small: true, onClick: () => setEnabled("imagery_providers", p, p.enabled === false) }) : null,
        canOpen(Vuo, "/imagery_providers/" + p.id) ? ui.button({ label: "Open", small: true, variant: "ghost", href: "#/imagery_providers/" + encodeURIComponent(p.id) }) : null);
    }

    function draw() {
      const { free, paid } = groupServers(servers);
      const waiting = servers.filter((s) => needsKey(s)).length;
      const figures = [
        { label: "Free backgrounds on", value: free.filter(isOn).length },
        { label: "Paid backgrounds on", value: paid.filter(isOn).length },
        { label: "Waiting for a key", value: waiting, warn: waiting > 0 },
        withProviders ? { label: "Imagery suppliers on", value: providers.filter((p) => p.enabled !== false).length } : null,
      ];
      const list = (rows) => h("ul", { class: "service-rows" }, rows);
      replace(page,
        ui.pageHeader({ title: "Services", subtitle: "Map backgrounds, layers and the suppliers of pictures." }),
        ui.glance(figures),
        ui.card({ title: "Free map backgrounds", subtitle: "No key needed. Credit the supplier, which the map does for you." }, list(free.map(serverRow))),
        ui.card({ title: "Paid map backgrounds", subtitle: "Each one needs a key from its supplier. Add it and the service turns on." }, list(paid.map(serverRow))),
        withProviders ? ui.card({ title: "Imagery suppliers", actions: Vuo.can("imagery_providers:write") && canOpen(Vuo, "/imagery_providers/new") ? ui.button({ label: "Add supplier", small: true, icon: "plus", href: "#/imagery_providers/new" }) : null },
          providers.length ? list(providers.map(providerRow)) : ui.empty({ title: "No suppliers yet", text: "Add one to search and order real pictures.", icon: "satellite" })) : null);
    }

    // Events can start reads that overlap and answer out of order; only the newest read is drawn, so an
    // older answer cannot put back what a later change replaced.
    let asked = 0;
    async function refresh() {
      const mine = ++asked;
      try {
        const got = await load();
        if (mine !== asked) return;
        take(got);
        draw();
      } catch (e) {
        if (e.name !== "AbortError") replace(page, ui.errorPanel(e, { retry: refresh }));
      }
    }

    take(await load());
    draw();
    const off = Vuo.on("map_servers.*", () => refresh());
    ctx.onCleanup(off);
    return page;
  };
}
