// Credits (balance, use, prices, top-up requests) and alerts with their rules.
import { h, replace } from "../core/dom.js";
import { actionButton, fillAsync } from "./kit.js";
import { usagePoints, rowsOf } from "./util.js";

// Lists a page may not be allowed to read show as empty rather than as a failure.
const quiet = (p) => p.then(rowsOf).catch((e) => {
  if (e && e.name === "AbortError") throw e;
  return [];
});

export function rulePrice(rule) {
  const rate = (Number(rule?.rate) || 0).toFixed(2);
  if (rule?.unit === "per_unit") return rate + " per " + (String(rule.unit_label ?? "").trim() || "unit");
  return rate;
}

export function packLine(pack) {
  const credits = String(Math.round((Number(pack?.credits) || 0) * 10) / 10);
  return String(pack?.name ?? "") + ": " + credits + " credits" + (pack?.price_label ? " (" + String(pack.price_label) + ")" : "");
}

function topUpDialog(Vuo, packs, after) {
  const ui = Vuo.ui;
  const pid = ui.nextId("pack");
  const nid = ui.nextId("note");
  const pick = h("select", { id: pid }, packs.map((p) => h("option", { value: p.id }, packLine(p))));
  const note = h("textarea", { id: nid, rows: 3 });
  const send = actionButton({ label: "Send request", variant: "primary", onClick: async () => {
    await Vuo.api.create("credit_requests", { pack: pick.value, note: note.value.trim() });
    dlg.close();
    ui.toast("Request sent.", "success");
    after();
  } });
  const dlg = ui.modal({ title: "Ask for more credits", content: h("div", null,
    h("p", null, "A system administrator reviews your request and adds the credits. Payment is handled outside the app."),
    ui.field({ label: "Pack", id: pid }, pick),
    ui.field({ label: "Note (optional)", id: nid }, note)),
  actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), send] });
  return dlg;
}

export function creditsPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const box = h("div", { class: "money-page" });
    const opts = { signal: ctx.signal };
    const load = () => fillAsync(box, async () => {
      const [balance, usage, rules, packs, requests] = await Promise.all([
        Vuo.api.command("credits.balance", {}, opts),
        Vuo.hasCommand("credits.usage") ? Vuo.api.command("credits.usage", {}, opts) : null,
        Vuo.hasResource("price_rules") ? quiet(Vuo.api.list("price_rules", { sort: "action", limit: 100 }, opts)) : [],
        Vuo.hasResource("credit_packs") ? quiet(Vuo.api.list("credit_packs", { limit: 50 }, opts)) : [],
        Vuo.hasResource("credit_requests") ? quiet(Vuo.api.list("credit_requests", { sort: "-created_at", limit: 20 }, opts)) : [],
      ]);
      const u = usage && typeof usage === "object" ? usage : {};
      const figures = ui.glance([
        { label: "Balance", value: Number(balance?.balance) || 0, digits: 1, icon: "credit" },
        { label: "Added (30 days)", value: Number(u.granted) || 0, digits: 1 },
        { label: "Used (30 days)", value: Number(u.spent) || 0, digits: 1 },
        { label: "Given back (30 days)", value: Number(u.refunded) || 0, digits: 1 },
      ]);
      const points = usagePoints(u.series).filter((p) => p.value > 0);
      const useCard = ui.card({ title: "Credits used each day" }, points.length
        ? ui.chart("bar", "Credits used each day", points)
        : ui.empty({ title: "No use yet", text: "Credits are used when you load data, buy imagery, train models and more.", icon: "credit" }));
      const enabled = rules.filter((r) => r && r.enabled !== false);
      const prices = ui.card({ title: "What things cost", subtitle: "Prices are in credits." }, ui.table({
        caption: "What things cost",
        columns: [
          { key: "action", label: "Action", render: (r) => String(r.title || r.action || "") },
          { key: "rate", label: "Price", align: "right", render: rulePrice },
          { key: "minimum", label: "At least", align: "right", render: (r) => (Number(r.minimum) > 0 ? Number(r.minimum).toFixed(2) : "") },
        ],
        rows: enabled,
        empty: { title: "No prices set", icon: "credit" },
      }));
      const active = packs.filter((p) => p && p.active !== false);
      const ask = Vuo.can("credit_requests:write") && active.length
        ? ui.button({ label: "Ask for more credits", icon: "plus", variant: "primary", onClick: () => topUpDialog(Vuo, active, load) })
        : null;
      const packName = new Map(packs.map((p) => [p.id, p]));
      const mine = ui.card({ title: "My top-up requests", actions: Vuo.hasRoute("/credit_ledger") ? h("a", { href: "#/credit_ledger" }, "See every credit movement") : null }, ui.table({
        caption: "My top-up requests",
        columns: [
          { key: "created_at", label: "Asked", render: (r) => Vuo.fmt.date(r.created_at) },
          { key: "credits", label: "Credits", align: "right", render: (r) => Vuo.fmt.number(Number(r.credits ?? packName.get(r.pack)?.credits) || 0, 1) },
          { key: "status", label: "Status", render: (r) => ui.badge(String(r.status || "pending")) },
          { key: "decision_note", label: "Note", render: (r) => String(r.decision_note ?? "") },
        ],
        rows: requests,
        empty: { title: "No requests yet", icon: "credit" },
      }));
      return h("div", { class: "money-stack" }, h("div", { class: "work-toolbar" }, figures, ask), useCard, prices, mine);
    }, { signal: ctx.signal });
    load();
    return h("div", null, ui.pageHeader({ title: "Credits", subtitle: "Your organization's credits, what they were used for and what things cost." }), box);
  };
}

const LEVEL_TONE = { info: "info", success: "success", warning: "warning", error: "danger" };

export function alertsPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const opts = { signal: ctx.signal };
    const alertsBox = h("div");
    const rulesBox = h("div");
    const markAll = h("span");
    const loadAlerts = () => fillAsync(alertsBox, async () => {
      const rows = (await Vuo.api.list("alerts", { sort: "-at", limit: 50 }, opts))?.items || [];
      const fresh = rows.some((r) => (r.status || "new") === "new");
      replace(markAll, fresh && Vuo.hasCommand("notify.acknowledge_all")
        ? actionButton({ label: "Mark all as seen", onClick: async () => { await Vuo.api.command("notify.acknowledge_all", {}); loadAlerts(); } })
        : null);
      return ui.table({
        caption: "Alerts",
        columns: [
          { key: "at", label: "When", render: (r) => Vuo.fmt.time(r.at || r.created_at) },
          { key: "title", label: "What happened", render: (r) => h("div", null, h("strong", null, String(r.title ?? "")), r.body ? h("div", { class: "small muted work-pre" }, String(r.body)) : null) },
          { key: "level", label: "Level", render: (r) => ui.badge(String(r.level || "info"), LEVEL_TONE[r.level] || "info") },
          { key: "status", label: "Status", render: (r) => ui.badge(String(r.status || "new")) },
          { key: "id", label: "Actions", render: (r) => {
            const st = r.status || "new";
            const named = (label) => label + ": " + String(r.title ?? "");
            return h("div", { class: "work-row" },
              st === "new" ? actionButton({ label: "Seen it", small: true, ariaLabel: named("Seen it"), onClick: async () => { await Vuo.api.action("alerts", r.id, "acknowledge", {}); loadAlerts(); } }) : null,
              st !== "resolved" ? actionButton({ label: "Resolve", small: true, ariaLabel: named("Resolve"), onClick: async () => { await Vuo.api.action("alerts", r.id, "resolve", {}); loadAlerts(); } }) : null);
          } },
        ],
        rows,
        empty: { title: "No alerts", text: "When one of your rules fires, it shows up here.", icon: "bell" },
      });
    }, opts);
    const loadRules = () => fillAsync(rulesBox, async () => {
      const rows = (await Vuo.api.list("alert_configs", { sort: "name", limit: 100 }, opts))?.items || [];
      const columns = [
        { key: "name", label: "Rule", render: (r) => h("a", { href: "#/alert_configs/" + encodeURIComponent(r.id) }, String(r.name ?? "")) },
        { key: "event", label: "When this happens", render: (r) => h("span", { class: "work-mono" }, String(r.event ?? "")) },
        { key: "enabled", label: "State", render: (r) => ui.badge(r.enabled === false ? "Off" : "On", r.enabled === false ? "neutral" : "success") },
        { key: "last_fired", label: "Last fired", render: (r) => (r.last_fired ? Vuo.fmt.ago(r.last_fired) : "Never") },
      ];
      if (Vuo.hasCommand("notify.test")) {
        columns.push({ key: "id", label: "Test", render: (r) => actionButton({ label: "Send a test", small: true, ariaLabel: "Send a test: " + String(r.name ?? ""), onClick: async () => {
          await Vuo.api.command("notify.test", { config: r.id });
          ui.toast("Test alert sent.", "success");
          loadAlerts();
          loadRules();
        } }) });
      }
      return ui.table({ caption: "Alert rules", columns, rows,
        empty: { title: "No rules yet", text: "Create a rule to be told when an event happens, for example when imagery arrives.", icon: "bell" } });
    }, opts);
    loadAlerts();
    loadRules();
    const newRule = Vuo.hasRoute("/alert_configs/new") && Vuo.can("alert_configs:write")
      ? ui.button({ label: "New rule", icon: "plus", variant: "primary", href: "#/alert_configs/new" }) : null;
    return h("div", null,
      ui.pageHeader({ title: "Alerts", subtitle: "What your rules raised, and the rules themselves." }),
      ui.card({ title: "Alerts", actions: markAll }, alertsBox),
      ui.card({ title: "Alert rules", actions: newRule }, rulesBox));
  };
}
