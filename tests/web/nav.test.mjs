// The sidebar computed from a made-up catalogue.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { buildNav, pickActive, sectionOf } from "../../web/js/core/nav.js";
import { can } from "../../web/js/core/util.js";

function fakeVuo({ resources, entries = [], perms = ["*"], superadmin = false, features = {}, hidden = [] }) {
  const routes = new Set(resources.map((r) => "/" + r.name).concat(entries.map((e) => e.route)));
  return {
    state: { meta: { resources }, features, me: { permissions: perms, superadmin } },
    get billing() { return features.credits !== false; },
    can: (p) => can(perms, p, superadmin),
    hasRoute: (p) => routes.has(p),
    menu: { items: () => entries, isHidden: (r) => hidden.includes(r) },
  };
}

const res = (name, group, title = name) => ({ name, group, title });
const labels = (nav, id) => (nav.find((s) => s.id === id)?.items || []).map((e) => e.label);

describe("sidebar entries", () => {
  const resources = [res("plans", "system", "Plans"), res("orders", "acquisition", "Orders"), res("users", "access", "Users"), res("roles", "access", "Roles"),
    res("api_tokens", "access"), res("uploads", "data"), res("files", "data", "Files"), res("history", "system", "History"), res("sources", "data", "Sources")];
  it("drops billing routes when billing is off", () => {
    const on = buildNav(fakeVuo({ resources }));
    const off = buildNav(fakeVuo({ resources, features: { credits: false } }));
    assert.ok(labels(on, "admin").includes("Plans"));
    assert.ok(!labels(off, "admin").includes("Plans"));
  });
  it("gives no entry to resources listed by another page or kept out", () => {
    const nav = buildNav(fakeVuo({ resources, hidden: ["/files"] }));
    const all = nav.flatMap((s) => s.items.map((e) => e.route));
    for (const r of ["/orders", "/api_tokens", "/uploads", "/files"]) assert.ok(!all.includes(r), r);
    assert.ok(all.includes("/sources"));
  });
  it("orders by group bias, then order, everyday pages before folded ones", () => {
    const entries = [{ group: "access", label: "Access page", route: "/a", order: 1 }, { group: "system", label: "System page", route: "/s", order: 5 }];
    const nav = buildNav(fakeVuo({ resources, entries }));
    const admin = labels(nav, "admin");
    assert.ok(admin.indexOf("System page") < admin.indexOf("Access page"));
    assert.ok(admin.indexOf("Users") < admin.indexOf("History"), "Users is an everyday page, History folds");
    assert.equal(nav.find((s) => s.id === "admin").items.find((e) => e.label === "History").extra, true);
  });
  it("leaves out what the person may not read, and empty sections", () => {
    const nav = buildNav(fakeVuo({ resources, perms: ["sources:read", "users", "roles:read"] }));
    assert.deepEqual(nav.map((s) => s.id), ["data", "admin"]);
    assert.deepEqual(labels(nav, "admin"), ["Roles", "Users"]);
  });
  it("keeps the fixed section order and puts routes before groups", () => {
    const entries = [{ group: "system", label: "Jobs", route: "/jobs", order: 5 }, { group: "maps", label: "Explore", route: "/explore" }];
    const nav = buildNav(fakeVuo({ resources: [res("sources", "data", "Sources"), res("users", "access", "Users")], entries }));
    assert.deepEqual(nav.map((s) => s.id), ["top", "data", "activity", "admin"]);
    assert.equal(sectionOf("unknown"), "admin");
  });
  it("marks the longest parent route, and Home only for /", () => {
    const entries = [{ route: "/" }, { route: "/sources" }, { route: "/sources/new" }, { route: "/jobs" }];
    assert.equal(pickActive(entries, "/sources/abc").route, "/sources");
    assert.equal(pickActive(entries, "/sources/new").route, "/sources/new");
    assert.equal(pickActive(entries, "/").route, "/");
    assert.equal(pickActive(entries, "/jobsx"), null);
  });
});
