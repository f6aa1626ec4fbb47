// The six sign-in screens: sign in, forgot, reset, accept an invitation, sign up and the single sign-on return.
import { h, replace, svg } from "../core/dom.js";
import { safeRoute } from "../core/util.js";
import { languageButton } from "../core/i18n.js";
import { productName } from "../core/topbar.js";

// Set just before leaving for a provider, so only a sign-on this tab started may sign it in.
const SSO_MARK = "vuo.sso.pending";

function art() {
  const s = svg("svg", { class: "art", viewBox: "0 0 600 600", preserveAspectRatio: "xMidYMid slice", "aria-hidden": "true" });
  const rings = [[230, 120, -18], [190, 150, 24], [260, 90, 58], [150, 200, -52]];
  rings.forEach(([rx, ry, tilt], i) => {
    s.appendChild(svg("ellipse", { cx: 300, cy: 300, rx, ry, transform: `rotate(${tilt} 300 300)`, fill: "none", stroke: "currentColor", "stroke-opacity": 0.25 }));
    const a = (i * 97 + 40) * (Math.PI / 180);
    const x = 300 + rx * Math.cos(a);
    const y = 300 + ry * Math.sin(a);
    const t = (tilt * Math.PI) / 180;
    const px = 300 + (x - 300) * Math.cos(t) - (y - 300) * Math.sin(t);
    const py = 300 + (x - 300) * Math.sin(t) + (y - 300) * Math.cos(t);
    s.appendChild(svg("circle", { cx: px.toFixed(1), cy: py.toFixed(1), r: 6 + i * 2, fill: "var(--accent)", "fill-opacity": 0.7 }));
  });
  s.appendChild(svg("circle", { cx: 300, cy: 300, r: 10, fill: "var(--brand-copper)" }));
  return h("div", { class: "signin-art" }, s, h("div", { class: "art-text" },
    h("p", { class: "art-line" }, "See your data on a map. Let models do the counting."),
    h("ul", null, h("li", null, "Maps and satellite pictures in one place"), h("li", null, "Train and run models on your own data"), h("li", null, "Share what you find with your team"))));
}

function frame(Vuo, ...cardKids) {
  return h("div", { class: "signin" }, art(), h("div", { class: "signin-side" },
    h("div", { class: "signin-top" }, h("span", { class: "brand" }, Vuo.ui.icon("logo", 24), h("span", { class: "brand-name" }, productName(Vuo))), languageButton()),
    h("div", { class: "signin-card" }, cardKids),
    h("nav", { class: "signin-foot", "aria-label": "About" }, h("a", { href: "#/help" }, "Help"), h("a", { href: "#/privacy-policy" }, "Privacy policy"), h("a", { href: "#/terms-of-use" }, "Terms of use"))));
}

const EMAIL = { name: "email", kind: "email", label: "Email", required: true };
const PASSWORD = { name: "password", kind: "secret", label: "Password", required: true };

function mark(Vuo, el, type, value) {
  const box = el.querySelector(`input[type=${type}]`);
  if (box && value) box.value = value;
  return box;
}

export function signinPage(Vuo) {
  return async (ctx) => {
    if (Vuo.state.me) {
      Vuo.go("/", { replace: true });
      return;
    }
    const next = safeRoute(ctx.query.next);
    const s = Vuo.state.settings;
    const subtitle = s["app.tagline"] || "Welcome back.";
    const welcome = typeof s["app.welcome_text"] === "string" && s["app.welcome_text"] ? h("p", { class: "signin-welcome" }, s["app.welcome_text"]) : null;
    const holder = h("div");
    const errText = typeof ctx.query.error === "string" && ctx.query.error ? ctx.query.error.slice(0, 300) : null;
    let withCode = false;
    let kept = { email: "", password: "" };
    function drawForm() {
      const fields = [EMAIL, { ...PASSWORD, autocomplete: "current-password" }];
      if (withCode) fields.push({ name: "otp", kind: "text", label: "Code from your authenticator app", help: "Or one of your recovery codes.", required: true });
      const f = Vuo.ui.form(fields, {}, {
        submitLabel: withCode ? "Verify and sign in" : "Sign in",
        onSubmit: async (v) => {
          const body = { email: v.email, password: v.password };
          if (withCode) body.otp = String(v.otp || "").trim();
          try {
            const a = await Vuo.api.post("auth/login", body, { quiet401: true });
            Vuo.signedIn(a.token, next, a);
          } catch (e) {
            if (e.message === "two-step code required" && !withCode) {
              withCode = true;
              kept = { email: v.email, password: f.el.querySelector("input[type=password]").value };
              drawForm();
              return;
            }
            throw e;
          }
        },
      });
      const pw = f.el.querySelector("input[type=password]");
      if (pw) pw.autocomplete = "current-password";
      mark(Vuo, f.el, "email", kept.email);
      mark(Vuo, f.el, "password", kept.password);
      replace(holder, withCode ? h("p", { class: "muted" }, "Enter the 6-digit code from your authenticator app to finish signing in.") : null, f.el);
      if (withCode) setTimeout(() => f.controls.otp.focus(), 0);
    }
    drawForm();
    const ssoBox = h("div", { class: "sso-box" });
    const canSignup = s["app.allow_signup"] !== false && Vuo.state.meta?.sign_in?.signup !== false && Vuo.hasCommand("access.signup");
    const page = frame(Vuo, h("h1", null, productName(Vuo)), h("p", { class: "muted" }, subtitle), welcome,
      errText ? h("p", { class: "signin-error", role: "alert" }, errText) : null, holder, ssoBox,
      h("div", { class: "signin-links" }, h("a", { href: "#/forgot" }, "Forgot your password?"), canSignup ? h("a", { href: "#/signup" }, "Create an account") : null));
    if (Vuo.hasCommand("access.sso_providers")) {
      Vuo.api.command("access.sso_providers", {}).then((a) => {
        const list = Array.isArray(a) ? a : a?.items || a?.providers || [];
        if (!list.length) return;
        replace(ssoBox, h("p", { class: "signin-or" }, "or"), h("div", { class: "sso-buttons" }, list.map((p) => Vuo.ui.button({
          label: p.button_label || "Continue with " + p.name,
          onClick: async () => {
            try {
              try { sessionStorage.setItem(SSO_MARK, "1"); } catch { /* no session storage */ }
              const r = await Vuo.api.command("access.sso_start", { provider: p.id, redirect: "#" + next });
              if (!Vuo.util.isSafeUrl(r?.url)) throw new Error("The sign-in provider gave no usable address.");
              location.assign(r.url);
            } catch (e) {
              Vuo.ui.toast(e.message, "danger");
            }
          },
        }))));
      }).catch(() => {});
    }
    return page;
  };
}

export function forgotPage(Vuo) {
  return async () => {
    const box = h("div");
    const f = Vuo.ui.form([{ name: "email", kind: "email", label: "Your email", required: true }], {}, {
      submitLabel: "Send the link",
      onSubmit: async (v) => {
        try {
          await Vuo.api.command("access.forgot_password", { email: v.email });
        } catch {
          /* the answer is the same either way */
        }
        replace(box, h("p", { role: "status" }, "If an account uses that email, we have sent a link to reset the password. It works for one hour."), h("p", null, h("a", { href: "#/signin" }, "Back to sign in")));
      },
    });
    replace(box, f.el, h("p", { class: "signin-links" }, h("a", { href: "#/signin" }, "Back to sign in")));
    return frame(Vuo, h("h1", null, "Forgot password"), box);
  };
}

function incomplete(Vuo, title) {
  return frame(Vuo, h("h1", null, title), h("p", null, "Open the link from your email again, or ask for a new one."), h("p", null, h("a", { href: "#/forgot" }, "Forgot your password?")));
}

function twoPasswords(first, second) {
  return [{ name: "new_password", kind: "secret", label: first, help: "Use at least 10 characters.", required: true }, { name: "again", kind: "secret", label: second, required: true }];
}

export function resetPage(Vuo) {
  return async (ctx) => {
    const token = ctx.query.token;
    if (!token) return incomplete(Vuo, "This link is not complete");
    const f = Vuo.ui.form(twoPasswords("New password", "Type it again"), {}, {
      submitLabel: "Reset password",
      onSubmit: async (v) => {
        if (v.new_password !== v.again) throw new Error("The two passwords do not match.");
        await Vuo.api.command("access.reset_password", { token, new_password: v.new_password });
        Vuo.ui.toast("Your password is changed. Please sign in.", "success");
        Vuo.go("/signin");
      },
    });
    return frame(Vuo, h("h1", null, "Reset password"), f.el);
  };
}

export function acceptPage(Vuo) {
  return async (ctx) => {
    const token = ctx.query.token;
    if (!token) return incomplete(Vuo, "This invitation link is not complete");
    const fields = [{ name: "name", kind: "text", label: "Your name", required: true }, ...twoPasswords("Choose a password", "Type it again")];
    const f = Vuo.ui.form(fields, {}, {
      submitLabel: "Accept invitation",
      onSubmit: async (v) => {
        if (v.new_password !== v.again) throw new Error("The two passwords do not match.");
        const a = await Vuo.api.command("access.accept_invitation", { token, name: v.name, password: v.new_password });
        Vuo.signedIn(a.token, "/", a);
      },
    });
    return frame(Vuo, h("h1", null, "Accept invitation"), f.el);
  };
}

export function signupPage(Vuo) {
  return async () => {
    const fields = [EMAIL, { name: "name", kind: "text", label: "Your name", required: true },
      { name: "organization", kind: "text", label: "Organization name", help: "Your team or company. You will be its first owner.", required: true },
      { ...PASSWORD, help: "Use at least 10 characters." }];
    const f = Vuo.ui.form(fields, {}, {
      submitLabel: "Create account",
      onSubmit: async (v) => {
        const a = await Vuo.api.command("access.signup", { email: v.email, name: v.name, organization: v.organization, password: v.password });
        Vuo.signedIn(a.token, "/", a);
      },
    });
    return frame(Vuo, h("h1", null, "Create account"), f.el, h("p", { class: "signin-links" }, h("a", { href: "#/signin" }, "Back to sign in")));
  };
}

function takeMark() {
  try {
    const had = sessionStorage.getItem(SSO_MARK) === "1";
    sessionStorage.removeItem(SSO_MARK);
    return had;
  } catch {
    return false;
  }
}

export function ssoPage(Vuo) {
  return async (ctx) => {
    const { token, step, redirect } = ctx.query;
    // The token must leave the address (and the history) before anything else happens.
    if (token || step) history.replaceState(history.state, "", location.pathname + location.search + "#/sso");
    const next = safeRoute(redirect);
    const started = takeMark();
    const failed = () => frame(Vuo, h("h1", null, "That sign-in did not finish"), h("p", null, h("a", { href: "#/signin" }, "Back to sign in")));
    if ((!token && !step) || !started) return failed();
    if (token) {
      const box = frame(Vuo, h("h1", null, "Signing you in…"), Vuo.ui.spinner());
      Vuo.signedIn(token, next);
      return box;
    }
    const f = Vuo.ui.form([{ name: "code", kind: "text", label: "Code from your authenticator app", help: "Or one of your recovery codes.", required: true }], {}, {
      submitLabel: "Verify and sign in",
      onSubmit: async (v) => {
        const a = await Vuo.api.command("access.sso_verify", { step, otp: String(v.code || "").trim() }, { quiet401: true });
        Vuo.signedIn(a.token, typeof a.redirect === "string" && a.redirect ? safeRoute(a.redirect) : next, a);
      },
    });
    setTimeout(() => f.controls.code.focus(), 0);
    return frame(Vuo, h("h1", null, "Signing in"), h("p", { class: "muted" }, "Enter the 6-digit code from your authenticator app to finish signing in."), f.el);
  };
}
