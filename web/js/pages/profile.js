// The person's own profile: details, password, two-step sign-in, tokens and devices.
import { h, replace } from "../core/dom.js";
import { fmt } from "../core/fmt.js";
import { cleanArgs } from "../views/run.js";

const TABS = ["details", "password", "two", "tokens"];

function detailsTab(Vuo) {
  const ui = Vuo.ui;
  const me = Vuo.state.me;
  const user = me?.user || {};
  const roles = Array.isArray(user.roles) ? user.roles : [];
  const facts = ui.kv([["Email", user.email], ["Organization", me?.organization?.name], ["Roles", roles.length ? h("span", null, roles.map((r) => ui.chip(String(r)))) : null]]);
  const spec = Vuo.command("auth.update_profile");
  if (!spec || spec.allowed === false) return ui.card({ title: "Details" }, facts);
  const args = (spec.args || []).filter((a) => a.kind !== "file");
  const f = ui.form(args, user, {
    onSubmit: async (values) => {
      const body = {};
      for (const [k, v] of Object.entries(values)) if (v !== null && v !== undefined) body[k] = v;
      const answer = await Vuo.api.command("auth.update_profile", body);
      Object.assign(Vuo.state.me.user, answer?.user || answer || {});
      ui.toast("Your profile is saved.", "success");
    },
  });
  return ui.card({ title: "Details" }, facts, f.el);
}

function passwordTab(Vuo) {
  const ui = Vuo.ui;
  const f = ui.form([
    { name: "old", kind: "secret", label: "Current password", required: true },
    { name: "new", kind: "secret", label: "New password", help: "Use at least 10 characters.", required: true },
    { name: "again", kind: "secret", label: "Type it again", required: true },
  ], {}, {
    submitLabel: "Change password",
    onSubmit: async (v) => {
      if (v.new !== v.again) throw new Error("The two new passwords do not match.");
      await Vuo.api.command("auth.change_password", { old: v.old, new: v.new });
      ui.toast("Your password is changed. Other devices are signed out.", "success");
      f.setValues({ old: null, new: null, again: null });
    },
  });
  return ui.card({ title: "Password" }, f.el);
}

function twoTab(Vuo) {
  const ui = Vuo.ui;
  const box = h("div");
  if (!Vuo.hasCommand("access.mfa_setup")) return ui.card({ title: "Two-step sign-in" }, h("p", null, "Two-step sign-in is not available here."));
  if (Vuo.state.me?.user?.mfa_enabled) {
    const f = ui.form([{ name: "password", kind: "secret", label: "Your password", required: true }, { name: "code", kind: "text", label: "Code from your authenticator app", required: true }], {}, {
      submitLabel: "Turn off",
      onSubmit: async (v) => {
        await Vuo.api.command("access.mfa_disable", { password: v.password, code: String(v.code).trim() });
        Vuo.state.me.user.mfa_enabled = false;
        ui.toast("Two-step sign-in is off.", "success");
        replace(box, h("p", null, "Two-step sign-in is off."));
      },
    });
    replace(box, h("p", null, "Two-step sign-in is on."), f.el);
    return ui.card({ title: "Two-step sign-in" }, box);
  }
  const start = ui.button({ label: "Set up two-step sign-in", variant: "primary" });
  start.addEventListener("click", ui.busy(start, async () => {
    let setup;
    try {
      setup = await Vuo.api.command("access.mfa_setup", {});
    } catch (e) {
      ui.toast(e.message, "danger");
      return;
    }
    const code = ui.form([{ name: "code", kind: "text", label: "Code from your authenticator app", required: true }], {}, {
      submitLabel: "Turn on",
      onSubmit: async (v) => {
        const a = await Vuo.api.command("access.mfa_enable", { code: String(v.code).trim() });
        Vuo.state.me.user.mfa_enabled = true;
        const codes = (a?.recovery_codes || []).map(String);
        replace(box, h("p", null, "Two-step sign-in is on. Each recovery code works once, and they are not shown again."),
          h("pre", { class: "codes" }, codes.join("\n")),
          h("div", { class: "form-actions" }, ui.button({ label: "Copy all codes", icon: "copy", onClick: () => ui.copy(codes.join("\n")) }),
            ui.button({ label: "I saved them", variant: "primary", onClick: () => replace(box, h("p", null, "Two-step sign-in is on.")) })));
      },
    });
    replace(box, ui.stepper(["Install an authenticator app", "Add this account with the setup key", "Type the code the app shows"], 1),
      ui.kv([["Setup key", h("span", { class: "secret-box" }, h("code", { class: "mfa-secret" }, String(setup.secret ?? "")), ui.button({ icon: "copy", small: true, title: "Copy", onClick: () => ui.copy(setup.secret) }))],
        ["Address", h("span", { class: "secret-box" }, h("code", null, String(setup.otpauth_url ?? "")), ui.button({ icon: "copy", small: true, title: "Copy", onClick: () => ui.copy(setup.otpauth_url) }))]]),
      code.el);
  }));
  replace(box, h("p", null, "Ask for a code from an app on your phone each time you sign in."), start);
  return ui.card({ title: "Two-step sign-in" }, box);
}

function tokensTab(Vuo) {
  const ui = Vuo.ui;
  const box = h("div", null, ui.skeleton(3));
  const shown = h("div");
  async function load() {
    let items = [];
    try {
      items = (await Vuo.api.command("auth.list_tokens", {}))?.items || [];
    } catch (e) {
      replace(box, ui.errorPanel(e, { retry: load }));
      return;
    }
    const table = (rows, noun) => ui.table({
      rows,
      empty: h("p", { class: "muted" }, "None yet."),
      columns: [
        { key: "name", label: "Name", render: (t) => h("span", null, String(t.name || noun), " ", h("code", { class: "muted" }, String(t.prefix ?? "") + "…")) },
        { key: "perms", label: "Can do", render: (t) => (Array.isArray(t.perms) && t.perms.length ? h("span", null, t.perms.map((p) => ui.chip(String(p)))) : "Everything you can") },
        { key: "last_used", label: "Last used", render: (t) => (t.last_used ? fmt.ago(t.last_used) : "Never") },
        { key: "expires_at", label: "Expires", render: (t) => (t.expires_at ? fmt.time(t.expires_at) : "Never") },
        { key: "_revoke", label: h("span", { class: "sr-only" }, "Revoke"), render: (t) => ui.button({ label: "Revoke", small: true, variant: "ghost", onClick: async () => {
          if (!(await ui.confirm({ title: "Revoke this " + noun + "?", text: "Anything using it will stop working.", danger: true, confirmLabel: "Revoke" }))) return;
          try {
            await Vuo.api.command("auth.revoke_token", { id: t.id });
            ui.toast("Revoked.", "success");
            load();
          } catch (e) {
            ui.toast(e.message, "danger");
          }
        } }) },
      ],
    });
    replace(box, h("h3", null, "Access tokens"), table(items.filter((t) => t.kind !== "session"), "token"),
      h("h3", null, "Signed-in devices"), table(items.filter((t) => t.kind === "session"), "session"));
  }
  const newToken = ui.button({ label: "New token", icon: "plus", variant: "primary", onClick: () => {
    const spec = Vuo.command("auth.create_token") || { name: "auth.create_token", args: [] };
    let dlg;
    const f = ui.form(spec.args || [], {}, {
      submitLabel: "Create token",
      onCancel: () => dlg.close(),
      onSubmit: async (values) => {
        const a = await Vuo.api.command("auth.create_token", cleanArgs(values));
        dlg.close();
        replace(shown, ui.card({ title: "Your new token" }, h("p", null, a?.note || "Copy the token now. It is not shown again."),
          h("div", { class: "secret-box" }, h("code", { class: "new-token" }, String(a?.token ?? "")), ui.button({ icon: "copy", small: true, title: "Copy", onClick: () => ui.copy(a?.token) }))));
        load();
      },
    });
    dlg = ui.modal({ title: "New token", content: f.el });
  } });
  const everywhere = Vuo.hasResource("users") && Vuo.state.me?.user?.id ? ui.button({ label: "Sign out everywhere", variant: "danger", onClick: async () => {
    if (!(await ui.confirm({ title: "Sign out everywhere?", text: "Every device, including this one, will have to sign in again.", danger: true, confirmLabel: "Sign out everywhere" }))) return;
    try {
      await Vuo.api.action("users", Vuo.state.me.user.id, "sign_out_everywhere", {});
    } catch (e) {
      ui.toast(e.message, "danger");
      return;
    }
    Vuo.signOut();
  } }) : null;
  load();
  return ui.card({ title: "Tokens and devices", actions: [Vuo.hasCommand("auth.create_token") ? newToken : null, everywhere] }, shown, box);
}

export function profilePage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const active = TABS.includes(ctx.query.tab) ? ctx.query.tab : "details";
    const tabs = ui.tabs({
      active,
      items: [
        { id: "details", label: "Details", render: () => detailsTab(Vuo) },
        { id: "password", label: "Password", render: () => passwordTab(Vuo) },
        { id: "two", label: "Two-step sign-in", render: () => twoTab(Vuo) },
        { id: "tokens", label: "Tokens and devices", render: () => tokensTab(Vuo) },
      ],
      onChange: (id) => history.replaceState(history.state, "", Vuo.href("/profile?tab=" + id)),
    });
    return h("div", null, ui.pageHeader({ title: "Your profile", subtitle: Vuo.state.me?.user?.email }), tabs.el);
  };
}
