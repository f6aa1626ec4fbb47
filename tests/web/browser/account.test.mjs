// The profile, two-step sign-in, single sign-on return and the account flows.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { useServer, openPage, clean, apiLogin, api, withToken, ADMIN, lacks } from "./kit.mjs";
import { startIdp } from "./idp.mjs";

// The stand-in provider listens on loopback, which the server reaches only when private addresses are allowed.
const env = useServer({ env: { VUO_ALLOW_PRIVATE_URLS: "1" } });

function base32(text) {
  const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const ch of text.replace(/=+$/, "").toUpperCase()) bits += abc.indexOf(ch).toString(2).padStart(5, "0");
  const out = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) out.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(out);
}

// RFC 6238 with SHA-1, 30-second steps and six digits.
export function totp(secret, at = Date.now()) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 30000)));
  const mac = createHmac("sha1", base32(secret)).update(counter).digest();
  const off = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, "0");
}

describe("profile", () => {
  it("lists this sign-in, makes a token shown once and revokes it", async (t) => {
    if (await lacks(t, env, { command: ["auth.whoami", "auth.list_tokens"] })) return;
    const token = await apiLogin(env.server);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/profile?tab=tokens");
    await page.getByRole("heading", { name: "Signed-in devices" }).waitFor();
    await page.getByRole("button", { name: "New token" }).click();
    await page.locator(".modal form").waitFor();
    const name = page.locator(".modal input[type=text]").first();
    if (await name.count()) await name.fill("Script");
    await page.locator(".modal .btn-primary").click();
    await page.getByText("Copy the token now. It is not shown again.").waitFor();
    const made = (await page.textContent(".new-token")).trim();
    assert.match(made, /^vuo_/);
    assert.equal((await api(env.server, made, "POST", "commands/auth.whoami", {})).status, 200);
    const row = page.locator("tr", { hasText: "Script" });
    await row.getByText("Everything you can").waitFor();
    await row.getByText("Never").first().waitFor();
    await row.getByRole("button", { name: "Revoke" }).click();
    const q = await page.textContent(".modal");
    assert.ok(q.includes("Revoke this token?") && q.includes("Anything using it will stop working."), q);
    await page.locator(".modal .btn-danger").click();
    await page.waitForFunction(() => !document.querySelector(".modal"));
    await page.waitForTimeout(300);
    assert.equal((await api(env.server, made, "POST", "commands/auth.whoami", {})).status, 401);
    await clean(page);
    await context.close();
  });

  it("refuses two different new passwords before sending", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/profile?tab=password");
    const sent = [];
    page.on("request", (r) => { if (r.url().includes("auth.change_password")) sent.push(r.url()); });
    const boxes = page.locator("input[type=password]");
    await boxes.nth(0).fill(ADMIN.password);
    await boxes.nth(1).fill("one new password");
    await boxes.nth(2).fill("another new password");
    await page.getByRole("button", { name: "Change password" }).click();
    await page.getByText("The two new passwords do not match.").waitFor();
    assert.equal(sent.length, 0);
    await context.close();
  });

  it("turns on two-step sign-in and then asks for the code at sign-in", async (t) => {
    if (await lacks(t, env, { command: ["auth.whoami", "access.mfa_setup"] })) return;
    const password = "a long enough password";
    const user = await api(env.server, env.admin, "POST", "users", { email: "two@example.com", name: "Two", roles: ["viewer"], password });
    assert.equal(user.status, 201, JSON.stringify(user.data));
    const token = await apiLogin(env.server, "two@example.com", password);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/profile?tab=two");
    await page.getByRole("button", { name: "Set up two-step sign-in" }).click();
    const secret = (await page.locator(".mfa-secret").textContent()).trim();
    await page.locator("form input[type=text]").last().fill(totp(secret));
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.locator("pre.codes").waitFor();
    const codes = (await page.textContent("pre.codes")).split("\n").filter(Boolean);
    assert.equal(codes.length, 8);
    await context.close();

    const second = await openPage(env.browser, env.server);
    const p = second.page;
    await p.goto("/");
    await p.fill("input[type=email]", "two@example.com");
    await p.fill("input[type=password]", password);
    await p.press("input[type=password]", "Enter");
    await p.getByText("Enter the 6-digit code from your authenticator app to finish signing in.").waitFor();
    assert.equal(await p.inputValue("input[type=email]"), "two@example.com");
    assert.equal(await p.inputValue("input[type=password]"), password);
    assert.ok((await p.textContent("form")).includes("Or one of your recovery codes."));
    assert.equal(await p.evaluate(() => document.activeElement.type), "text");
    await p.keyboard.type("000000");
    await p.getByRole("button", { name: "Verify and sign in" }).click();
    await p.getByText("that code is not right").waitFor();
    // A code is taken once per 30-second step: turning it on used this step's code, so sign in with the next one.
    await p.locator("form input[type=text]").fill(totp(secret, Date.now() + 30000));
    await p.getByRole("button", { name: "Verify and sign in" }).click();
    await p.waitForSelector(".topbar");
    await clean(p);
    await second.context.close();
  });
});

describe("single sign-on return", () => {
  it("refuses a return it did not start, and shows the callback's error as text", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/#/sso");
    await page.getByText("That sign-in did not finish").waitFor();
    const token = await apiLogin(env.server);
    await page.goto("/#/sso?token=" + token + "&redirect=%23%2Fjobs");
    await page.getByText("That sign-in did not finish").waitFor();
    assert.equal(new URL(page.url()).hash, "#/sso");
    assert.equal(await page.evaluate(() => localStorage.getItem("vuo.token")), null);

    const r = await fetch(env.server.base + "/sso/callback", { redirect: "manual" });
    assert.equal(r.status, 303);
    const where = r.headers.get("location");
    assert.match(where, /^\/#\/signin\?error=/);
    await page.goto(where);
    await page.locator(".signin-error").waitFor();
    const markup = "<b>x</b>".repeat(75);
    await page.goto("/#/signin?error=" + encodeURIComponent(markup));
    await page.reload();
    await page.locator(".signin-error").waitFor();
    assert.equal(await page.textContent(".signin-error"), markup.slice(0, 300));
    assert.equal(await page.locator(".signin-error b").count(), 0);
    await clean(page);
    await context.close();
  });

  it("signs in through the provider on the page asked for, leaving no token in the history", async (t) => {
    if (await lacks(t, env, { command: ["auth.whoami", "access.sso_providers", "access.sso_start"], resource: "identity_providers" })) return;
    const idp = await startIdp({ clientId: "vuo-web" });
    t.after(() => idp.stop());
    idp.person = { sub: "corp-1", email: "corp@example.com", name: "Corp Person" };
    const user = await api(env.server, env.admin, "POST", "users", { email: "corp@example.com", name: "Corp Person", roles: ["viewer"], password: "a long enough password" });
    assert.equal(user.status, 201, JSON.stringify(user.data));
    const made = await api(env.server, env.admin, "POST", "identity_providers", { name: "Corp", issuer: idp.issuer, client_id: "vuo-web", client_secret: "corp-secret", button_label: "Sign in with Corp" });
    assert.equal(made.status, 201, JSON.stringify(made.data));
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("about:blank");
    await page.goto(env.server.base + "/#/signin?next=%2Fjobs");
    await page.getByRole("button", { name: "Sign in with Corp" }).click();
    await page.waitForSelector(".sidebar .nav-link");
    assert.equal(new URL(page.url()).hash, "#/jobs");
    assert.match(await page.evaluate(() => localStorage.getItem("vuo.token")), /^vuo_[0-9a-f]{64}$/);
    assert.equal(await page.evaluate(async () => (await import("/js/core/vuo.js")).Vuo.state.me.user.email), "corp@example.com");
    assert.ok(idp.seen.includes("POST /token"), idp.seen.join(", "));
    await clean(page);
    // Back goes past the provider to the sign-in page; no address in the history holds the token.
    await page.goBack();
    await page.waitForLoadState();
    assert.ok(!page.url().includes("token="), page.url());
    await context.close();
  });

  it("finishes a single sign-on that asks for the second step with the code form", async (t) => {
    if (await lacks(t, env, { command: ["auth.whoami", "access.mfa_setup", "access.sso_start", "access.sso_verify"], resource: "identity_providers" })) return;
    const idp = await startIdp({ clientId: "vuo-step" });
    t.after(() => idp.stop());
    idp.person = { sub: "step-1", email: "step@example.com", name: "Step" };
    const password = "a long enough password";
    const user = await api(env.server, env.admin, "POST", "users", { email: "step@example.com", name: "Step", roles: ["viewer"], password });
    assert.equal(user.status, 201, JSON.stringify(user.data));
    const own = await apiLogin(env.server, "step@example.com", password);
    const { secret } = (await api(env.server, own, "POST", "commands/access.mfa_setup", {})).data;
    const on = await api(env.server, own, "POST", "commands/access.mfa_enable", { code: totp(secret) });
    assert.equal(on.status, 200, JSON.stringify(on.data));
    const made = await api(env.server, env.admin, "POST", "identity_providers", { name: "Step Corp", issuer: idp.issuer, client_id: "vuo-step", button_label: "Sign in with Step Corp" });
    assert.equal(made.status, 201, JSON.stringify(made.data));

    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/#/signin?next=%2Fjobs");
    await page.getByRole("button", { name: "Sign in with Step Corp" }).click();
    await page.getByText("Enter the 6-digit code from your authenticator app to finish signing in.").waitFor();
    assert.equal(new URL(page.url()).hash, "#/sso");
    assert.ok((await page.textContent("form")).includes("Code from your authenticator app"));
    assert.equal(await page.evaluate(() => document.activeElement.type), "text");
    await page.keyboard.type("000000");
    await page.getByRole("button", { name: "Verify and sign in" }).click();
    await page.getByText("that code is not right").waitFor();
    // Turning it on used this step's code; the next step's is still good.
    await page.locator("form input[type=text]").fill(totp(secret, Date.now() + 30000));
    await page.getByRole("button", { name: "Verify and sign in" }).click();
    await page.waitForSelector(".sidebar .nav-link");
    assert.equal(new URL(page.url()).hash, "#/jobs");
    assert.equal(await page.evaluate(async () => (await import("/js/core/vuo.js")).Vuo.state.me.user.email), "step@example.com");
    await clean(page);
    await context.close();
  });

});

describe("account flows", () => {
  it("says what a broken reset link and a forgotten password do", async (t) => {
    if (await lacks(t, env, { command: "access.forgot_password" })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/#/reset");
    await page.getByText("This link is not complete").waitFor();
    assert.ok((await page.textContent("body")).includes("Open the link from your email again, or ask for a new one."));
    await page.goto("/#/forgot");
    await page.fill("input[type=email]", "nobody@example.com");
    await page.press("input[type=email]", "Enter");
    await page.getByText("If an account uses that email, we have sent a link to reset the password. It works for one hour.").waitFor();
    await clean(page);
    await context.close();
  });

  it("resets a password and accepts an invitation from the mailed links", async (t) => {
    if (await lacks(t, env, { command: ["access.forgot_password", "access.reset_password", "access.accept_invitation"], resource: ["outbox", "invitations"] })) return;
    const linkIn = async (to, path) => {
      const found = new RegExp("https?://[^\\s]*/#/" + path + "\\?token=vuo_[0-9a-f]{64}");
      const mail = (await api(env.server, env.admin, "GET", "outbox?limit=100")).data.items || [];
      for (const m of mail) if (JSON.stringify(m.to ?? "").includes(to) && found.test(String(m.body ?? ""))) return String(m.body).match(found)[0];
      assert.fail(`no ${path} link mailed to ${to}`);
    };
    const made = await api(env.server, env.admin, "POST", "users", { email: "rae@example.com", name: "Rae", roles: ["viewer"], password: "first-password-1" });
    assert.equal(made.status, 201, JSON.stringify(made.data));
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/#/forgot");
    await page.fill("input[type=email]", "rae@example.com");
    await page.press("input[type=email]", "Enter");
    await page.getByText("If an account uses that email, we have sent a link to reset the password. It works for one hour.").waitFor();

    const reset = new URL(await linkIn("rae@example.com", "reset"));
    assert.equal(reset.origin, env.server.base);
    await page.goto(reset.href);
    const sent = [];
    page.on("request", (r) => { if (r.url().includes("access.reset_password")) sent.push(r.url()); });
    const boxes = page.locator("input[type=password]");
    await boxes.nth(0).fill("second-password-2");
    await boxes.nth(1).fill("another-password-3");
    await page.getByRole("button", { name: "Reset password" }).click();
    await page.getByText("The two passwords do not match.").waitFor();
    assert.equal(sent.length, 0);
    await boxes.nth(1).fill("second-password-2");
    await page.getByRole("button", { name: "Reset password" }).click();
    await page.locator(".toast", { hasText: "Your password is changed. Please sign in." }).waitFor();
    await page.waitForSelector("input[type=email]");
    assert.equal(new URL(page.url()).hash, "#/signin");
    assert.ok(await apiLogin(env.server, "rae@example.com", "second-password-2"));

    const invited = await api(env.server, env.admin, "POST", "invitations", { email: "newcomer@example.com", roles: ["viewer"] });
    assert.equal(invited.status, 201, JSON.stringify(invited.data));
    await page.goto(await linkIn("newcomer@example.com", "accept"));
    await page.locator("form input[type=text]").first().fill("New Comer");
    await page.locator("input[type=password]").nth(0).fill("newcomer-password");
    await page.locator("input[type=password]").nth(1).fill("newcomer-password");
    await page.getByRole("button", { name: "Accept invitation" }).click();
    await page.waitForSelector(".sidebar .nav-link");
    assert.equal(new URL(page.url()).hash, "#/");
    const me = await page.evaluate(async () => (await import("/js/core/vuo.js")).Vuo.state.me.user.email);
    assert.equal(me, "newcomer@example.com");
    await clean(page);
    await context.close();
  });
});
