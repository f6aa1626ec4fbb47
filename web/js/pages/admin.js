// Administration: the overview of what can be managed, data and backups, settings and the users hooks.
import { h, replace, icon } from "../core/dom.js";
import { humanize } from "../core/util.js";
import { RESOURCE_ICON } from "../core/nav.js";
import { hooks } from "../views/hooks.js";
import { settingRows, settingValue } from "./admin-helpers.js";

export const ADMIN_AREAS = ["users", "invitations", "roles", "organizations", "plans", "settings", "announcements", "pages", "sensitivity_levels",
  "price_rules", "credit_packs", "identity_providers", "contact_messages", "history", "outbox", "credit_ledger"];

export function adminPage(Vuo) {
  return async () => {
    const ui = Vuo.ui;
    const cards = ADMIN_AREAS.filter((n) => Vuo.hasResource(n) && Vuo.can(n + ":read")).map((n) => {
      const r = Vuo.resource(n);
      return h("a", { class: "admin-card", href: Vuo.href("/" + n) }, h("span", { class: "icon-tile" }, icon(RESOURCE_ICON[n] || "list", 18)),
        h("span", null, h("strong", null, r.title || humanize(n)), r.help ? h("span", { class: "cell-sub" }, r.help) : null));
    });
    if (Vuo.hasCommand("system.stats")) cards.push(h("a", { class: "admin-card", href: Vuo.href("/admin/data") }, h("span", { class: "icon-tile" }, icon("database", 18)), h("strong", null, "Data and backups")));
    return h("div", null, ui.pageHeader({ title: "Administration" }), cards.length ? h("div", { class: "admin-grid" }, cards) : ui.empty({ title: "Nothing to manage yet", icon: "shield" }));
  };
}

const mb = (v) => Number(v || 0).toFixed(2) + " MB";

export function adminDataPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const statsBox = h("div", null, ui.skeleton(3));
    async function loadStats() {
      try {
        const st = await Vuo.api.command("system.stats", {}, { signal: ctx.signal });
        const docs = st.documents || st.documents_per_kind || {};
        const jobs = st.jobs || st.jobs_by_status || {};
        const docData = Object.entries(docs).map(([label, value]) => ({ label, value: Number(value) || 0 })).sort((a, b) => b.value - a.value).slice(0, 12);
        const jobData = Object.entries(jobs).map(([label, value]) => ({ label: humanize(label), value: Number(value) || 0 }));
        replace(statsBox, ui.glance([{ label: "Database", value: mb(st.database_mb) }, { label: "Files", value: mb(st.files_mb) },
          { label: "Organizations", value: Number(st.organizations) || 0 }, { label: "Users", value: Number(st.users) || 0 }]),
        docData.length ? ui.chart.bar("Documents by kind", docData) : null,
        jobData.some((d) => d.value > 0) ? ui.chart.bar("Jobs by state", jobData) : null);
      } catch (e) {
        if (e.name !== "AbortError") replace(statsBox, ui.errorPanel(e, { retry: loadStats }));
      }
    }
    const backupOut = h("div");
    const backup = ui.button({ label: "Back up now", icon: "download", variant: "primary" });
    backup.addEventListener("click", ui.busy(backup, async () => {
      try {
        const job = await Vuo.api.command("jobs.enqueue", { kind: "system.backup", title: "Back up the database" });
        const id = job?.id || job?.job?.id;
        let done = null;
        for (let i = 0; i < 150 && !ctx.signal.aborted; i++) {
          const j = await Vuo.api.getOne("jobs", id, { signal: ctx.signal });
          replace(backupOut, ui.progress(j.progress || 0), h("p", { class: "muted" }, j.message || "Working…"));
          if (["succeeded", "failed", "cancelled"].includes(j.status)) {
            done = j;
            break;
          }
          await new Promise((r) => setTimeout(r, 1000));
        }
        if (!done) throw new Error("The backup is taking longer than expected. Check the Jobs page.");
        if (done.status !== "succeeded") throw new Error(done.error || "The backup did not finish.");
        const file = done.result?.file;
        const size = done.result?.size;
        const href = file ? await Vuo.api.link(file, 600) : null;
        replace(backupOut, h("p", { role: "status" }, "The backup is ready", size ? " (" + Vuo.fmt.bytes(size) + ")" : "", ". ",
          href ? h("a", { href, download: "vuo-backup.db" }, "Download") : null, file ? [" ", h("a", { href: Vuo.href("/files/" + encodeURIComponent(file)) }, "Open the file")] : null));
      } catch (e) {
        if (e.name !== "AbortError") replace(backupOut, ui.errorPanel(e));
      }
    }));
    const checks = [];
    if (Vuo.hasCommand("system.integrity")) {
      const out = h("p");
      const b = ui.button({ label: "Check the database" });
      b.addEventListener("click", ui.busy(b, async () => {
        try {
          const a = await Vuo.api.command("system.integrity", {});
          const msgs = a?.messages || [];
          // A healthy database answers the one message "ok".
          out.textContent = a?.ok === true ? "The database is healthy." : "Problems found: " + msgs.join("; ");
        } catch (e) {
          out.textContent = e.message;
        }
      }));
      checks.push(ui.card({ title: "Check the database" }, b, out));
    }
    if (Vuo.hasCommand("system.maintenance")) {
      const out = h("p");
      const f = ui.form([{ name: "keep_days", kind: "int", label: "Keep finished jobs for (days)", default: 30 }], {}, {
        submitLabel: "Clean up",
        onSubmit: async (v) => {
          if (!(await ui.confirm({ title: "Clean up old data?", text: "Old finished jobs, read notifications and sent emails will be removed. This cannot be undone.", danger: true, confirmLabel: "Clean up" }))) return;
          const a = await Vuo.api.command("system.maintenance", v.keep_days ? { keep_days: v.keep_days } : {});
          const parts = Object.entries(a || {}).filter(([, n]) => typeof n === "number").map(([k, n]) => n + " " + humanize(k).toLowerCase());
          out.textContent = "Removed: " + (parts.length ? parts.join(", ") : "nothing to remove") + ".";
          loadStats();
        },
      });
      checks.push(ui.card({ title: "Clean up" }, f.el, out));
    }
    loadStats();
    return h("div", null, ui.pageHeader({ title: "Data and backups", back: { href: Vuo.href("/admin"), label: "Administration" } }), statsBox,
      ui.card({ title: "Back up the database" }, backup, backupOut), checks);
  };
}

export function settingsPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const me = Vuo.state.me;
    const orgId = me?.organization?.id || me?.user?.org || null;
    const a = await Vuo.api.list("settings", { limit: 500, sort: "key" }, { signal: ctx.signal });
    const groups = settingRows(a?.items || [], orgId);
    const cards = groups.map(([group, rows]) => ui.card({ title: humanize(group) }, rows.map((row) => {
      const kind = row.kind === "bool" ? "bool" : row.kind === "number" ? "float" : row.kind === "json" ? "json" : "text";
      const id = ui.nextId("set");
      const c = ui.input({ name: row.key, kind, help: kind === "bool" ? row.description : undefined }, row.value, { id });
      const status = h("span", { class: "small muted" });
      const save = ui.button({ label: "Save", small: true });
      save.addEventListener("click", ui.busy(save, async () => {
        const err = c.check ? c.check() : null;
        if (err) {
          status.textContent = err;
          return;
        }
        const value = settingValue(kind, c.get());
        try {
          if (row.id && (row.org === orgId || me?.superadmin)) await Vuo.api.update("settings", row.id, { value });
          else {
            const made = await Vuo.api.create("settings", { key: row.key, value, kind: row.kind });
            row.id = made.id;
            row.org = made.org ?? orgId;
          }
          status.textContent = "Saved.";
          Vuo.api.command("system.public_settings", {}).catch(() => {});
        } catch (e) {
          status.textContent = e.message;
        }
      }));
      return ui.field({ label: humanize(row.key.split(".").slice(1).join(".") || row.key), help: row.description || row.key, id }, h("div", { class: "setting-row" }, c.el, save, status));
    })));
    // The engine card sits above the groups, loaded only where the server can switch engines.
    const engine = Vuo.hasCommand("assistant.set_engine")
      ? await import("../pages-work/connect.js").then((m) => m.connectCard(Vuo)).catch(() => null)
      : null;
    return h("div", null, ui.pageHeader({ title: "Settings" }), engine, cards.length ? cards : ui.empty({ title: "No settings yet", icon: "settings" }));
  };
}

export function addUserHooks(Vuo) {
  hooks.list.users = () => (Vuo.hasResource("invitations") && Vuo.can("invitations:write")
    ? Vuo.ui.button({ label: "Invite someone", icon: "mail", href: Vuo.href("/invitations/new") }) : null);
  hooks.detail.users = (V, doc) => {
    if (!Vuo.hasCommand("auth.admin_reset_password") || !Vuo.can("users:write")) return null;
    return Vuo.ui.button({ label: "Reset password", icon: "key", onClick: () => resetPassword(Vuo, doc) });
  };
}

function resetPassword(Vuo, doc) {
  const ui = Vuo.ui;
  let dlg;
  const f = ui.form([{ name: "new_password", kind: "secret", label: "New password", help: "Leave empty and a password is made for you." }], {}, {
    submitLabel: "Reset password",
    onCancel: () => dlg.close(),
    onSubmit: async (v) => {
      const args = { email: doc.email };
      if (v.new_password) args.new_password = v.new_password;
      const a = await Vuo.api.command("auth.admin_reset_password", args);
      const pw = String(a?.password ?? a?.new_password ?? "");
      replace(dlg.el.querySelector(".dialog-body"), h("p", null, "The password for " + doc.email + " is changed and they were signed out."),
        h("div", { class: "secret-box" }, h("code", { class: "new-password" }, pw), ui.button({ icon: "copy", small: true, title: "Copy", onClick: () => ui.copy(pw) })),
        h("p", { class: "muted" }, "This is shown only now."));
    },
  });
  dlg = ui.modal({ title: "Reset password", content: f.el });
}
