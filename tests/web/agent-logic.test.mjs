// The assistant pages' plain logic under node: which paths an answer may open, the words for calls and steps,
// the chips and approval details, following, the engine's kind and rule, and the dock's context.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import * as A from "../../web/js/pages-work/agent-lib.js";

const call = (name, args, more = {}) => ({ name, arguments: args, ok: true, ...more });

describe("pages an answer may open", () => {
  it("accepts only paths of this app, and no public route", () => {
    for (const p of ["/", "/maps/a1?x=1&y=%20", "/jobs/j-1_2.x"]) assert.equal(A.pagePath(p), p, p);
    for (const p of ["", "maps/x", "//evil.example/x", "/a b", "/a#b", "/ü", "/x:y", null, 7]) assert.equal(A.pagePath(p), null, String(p));
    const isPublic = (p) => p.startsWith("/sso") || p.startsWith("/p/");
    assert.equal(A.pagePath("/sso?token=vuo_planted", isPublic), null);
    assert.equal(A.pagePath("/p/report/abc", isPublic), null);
    assert.equal(A.pagePath("/maps/new", isPublic), "/maps/new");
  });

  it("labels each kind of page", () => {
    for (const [p, want] of [["/maps/m1", "Open the map"], ["/annotation/a", "Open the labeling project"], ["/teach/t", "Open the marking page"],
      ["/models/x", "Open the model"], ["/sources/s", "Open the data"], ["/jobs/j1", "Open the job"], ["/jobs", "Open the page"]]) {
      assert.equal(A.pageLabel(p), want, p);
    }
  });

  it("takes succeeded calls only, each path once", () => {
    const calls = [
      call("vuo_show", { path: "/maps/new" }),
      call("vuo_show", { path: "//evil.example/x" }),
      call("vuo_show", { path: "/maps/new" }),
      call("vuo_create", { resource: "jobs" }, { opens: "/jobs/j1" }),
      call("vuo_show", { path: "/sources" }, { ok: false }),
      call("vuo_show", { path: "/files" }, { ok: undefined }),
      call("vuo_create", { resource: "x" }, { opens: "/jobs/j1" }),
    ];
    assert.deepEqual(A.pagesOf(calls), ["/maps/new", "/jobs/j1"]);
    assert.deepEqual(A.pagesOf(calls, (p) => (p === "/jobs/j1" ? p : null)), ["/jobs/j1"]);
    assert.deepEqual(A.pagesOf(null), []);
  });
});

describe("words for calls and steps", () => {
  it("says what a waiting call will do", () => {
    for (const [c, want] of [
      [call("vuo_create", { resource: "sources" }), "Create in sources"],
      [call("vuo_update", { resource: "annotation_projects" }), "Change annotation projects"],
      [call("vuo_delete", { resource: "maps", id: "m" }), "Delete from maps"],
      [call("vuo_action", { resource: "workspaces", action: "star" }), 'Run "star" on workspaces'],
      [call("vuo_command", { name: "system.stats" }), "Run system.stats"],
      [call("vuo_start_job", { kind: "geo.process", title: "Cut tiles" }), 'Start "Cut tiles"'],
      [call("vuo_start_job", { kind: "geo.process" }), 'Start "geo.process"'],
      [call("skill_propose", { name: "Palms" }), 'Suggest the skill "Palms"'],
      [call("memory_save", { text: "likes maps" }), 'Keep the note "likes maps"'],
      [call("something_else", {}), "something_else"],
      [{}, "A change"],
    ]) assert.equal(A.callWords(c), want, JSON.stringify(c));
  });

  it("says what a step did", () => {
    for (const [c, want] of [
      [call("vuo_create", { resource: "workspaces" }), "Make a map"],
      [call("vuo_create", { resource: "annotation_projects" }), "Make a labeling project"],
      [call("vuo_create", { resource: "aois" }), "Make an area"],
      [call("vuo_create", { resource: "annotations" }), "Add labels"],
      [call("vuo_create", { resource: "sources" }), "Create in sources"],
      [call("vuo_show", { path: "/maps/m" }), "Open the map"],
      [call("vuo_overview", {}), "Look at what exists"],
      [call("vuo_describe", { name: "sources" }), "Read about sources"],
      [call("vuo_list", { resource: "sources", q: "roads" }), 'Look for "roads" in sources'],
      [call("vuo_list", { resource: "annotation_projects" }), "Look at annotation projects"],
      [call("vuo_list", {}), "Look at a list"],
      [call("vuo_get", { resource: "jobs", id: "j" }), "Open one of jobs"],
      [call("vuo_search", { q: "palms" }), 'Search for "palms"'],
      [call("vuo_wait_job", { id: "j" }), "Wait for a job to finish"],
      [call("skill_load", { name: "health" }), 'Read the skill "health"'],
      [call("memory_save", { text: "x" }), "Keep a note for later"],
      [call("vuo_delete", { resource: "maps" }), "Delete from maps"],
      [{}, "A change"],
    ]) assert.equal(A.stepWords(c), want, JSON.stringify(c));
  });

  it("reads a step's state", () => {
    for (const [c, want] of [[{ pending: true, approved: false }, "waiting"], [{ approved: false, ok: true }, "rejected"], [{}, "failed"], [{ ok: false }, "failed"], [{ ok: true }, "done"]]) {
      assert.equal(A.stepState(c), want, JSON.stringify(c));
    }
  });
});

describe("chips and approvals", () => {
  it("shows the last twelve steps that are not waiting", () => {
    const done = Array.from({ length: 13 }, (_, i) => call("vuo_get", { resource: "jobs", id: String(i) }, { preview: "x".repeat(300) }));
    const many = A.stepChips([...done, call("vuo_create", { resource: "sources" }, { pending: true })]);
    assert.equal(many.heading, "13 steps, the last ones:");
    assert.equal(many.chips.length, 12);
    assert.equal(many.chips[0].hint.length, 200);
    const few = A.stepChips([call("vuo_overview", {}), call("vuo_create", { resource: "sources" }, { approved: false }), call("vuo_list", {}, { ok: false })]);
    assert.equal(few.heading, "Steps:");
    assert.deepEqual(few.chips.map((c) => [c.label, c.state]), [["Look at what exists", "done"], ["Create in sources (rejected)", "rejected"], ["Look at a list", "failed"]]);
  });

  it("details the change, cut to 600 characters", () => {
    assert.equal(A.approvalDetails(call("vuo_create", { resource: "sources", data: { name: "Bar roads" } })), '{\n  "name": "Bar roads"\n}');
    assert.equal(A.approvalDetails(call("vuo_command", { name: "c", args: { a: 1 } })), '{\n  "a": 1\n}');
    assert.equal(A.approvalDetails(call("vuo_start_job", { kind: "k", payload: { b: 2 } })), '{\n  "b": 2\n}');
    assert.equal(A.approvalDetails(call("vuo_delete", { resource: "maps", id: "m1" })), '{\n  "resource": "maps",\n  "id": "m1"\n}');
    const long = A.approvalDetails(call("vuo_create", { resource: "s", data: { t: "y".repeat(700) } }));
    assert.equal(long.length, 601);
    assert.ok(long.endsWith("…"));
  });

  it("counts waiting calls, follows working answers and redraws only on a change", () => {
    assert.equal(A.waitingCount([{ tool_calls: [{ pending: true }, { pending: false }] }, { tool_calls: [{ pending: true }] }, {}]), 2);
    for (const [s, want] of [["working", true], ["stopping", true], ["done", false], ["failed", false], ["deciding", false], ["stopped", false]]) assert.equal(A.isFollowed({ status: s }), want, s);
    const m = { status: "working", tool_calls: [{}], content: "ab" };
    assert.equal(A.needsRedraw(null, m), true);
    assert.equal(A.needsRedraw(m, { ...m, tool_calls: [{ ok: true }] }), false);
    for (const next of [{ ...m, status: "done" }, { ...m, tool_calls: [{}, {}] }, { ...m, content: "abc" }]) assert.equal(A.needsRedraw(m, next), true);
  });
});

describe("the engine", () => {
  it("tells built-in, local and cloud apart", () => {
    for (const [p, want] of [
      [{ provider: "openai", base_url: "http://127.0.0.1:11434/v1" }, "local"],
      [{ provider: "openai", base_url: "https://localhost" }, "local"],
      [{ provider: "openai", base_url: "http://[::1]:8000/v1" }, "local"],
      [{ provider: "openai", base_url: "http://localhost.example.test/v1" }, "cloud"],
      [{ provider: "openai", base_url: "http://10.1.2.3/v1" }, "cloud"],
      [{ provider: "anthropic" }, "cloud"],
      [null, "builtin"],
      [{ provider: "offline" }, "builtin"],
    ]) assert.equal(A.engineKind(p), want, JSON.stringify(p));
  });

  it("states its rule", () => {
    for (const [p, want] of [
      [{}, "It can only read."],
      [{ allow_writes: true, confirm_writes: false }, "It can change things without asking."],
      [{ allow_writes: true, ask_before: "every_change" }, "Every change it proposes waits for your approval."],
      [{ allow_writes: true }, "It does small, safe steps at once; training, buying, deleting and settings wait for your approval."],
    ]) assert.equal(A.engineRule(p), want, JSON.stringify(p));
  });

  it("names the profile the server answers with", () => {
    const shared = { id: "s", name: "Default model", default: true, enabled: true, org: null };
    const mine = { id: "o", name: "Claude (Anthropic)", default: true, enabled: true, org: "org1" };
    const other = { id: "x", name: "Off", default: false, enabled: true, org: null };
    assert.equal(A.currentProfile([shared, mine], "org1").id, "o");
    assert.equal(A.currentProfile([shared, mine], null).id, "s");
    assert.equal(A.currentProfile([other, { ...shared, enabled: false }], "org1").id, "x");
    assert.equal(A.currentProfile([], "org1"), null);
  });
});

describe("the dock's context and the file", () => {
  it("reads the page without its query", () => {
    assert.deepEqual(A.dockContext("", "T"), { page: "/", title: "T" });
    assert.deepEqual(A.dockContext("/jobs?status=failed", "Jobs"), { page: "/jobs", title: "Jobs" });
    assert.deepEqual(A.dockContext("#/files", "F"), { page: "/files", title: "F" });
  });

  it("imports nothing", () => {
    assert.doesNotMatch(readFileSync(new URL("../../web/js/pages-work/agent-lib.js", import.meta.url), "utf8"), /^\s*import[\s(]/m);
  });
});

describe("Arabic", () => {
  it("has Arabic for the assistant's composed texts", async () => {
    const { translate } = await import("../../web/js/core/i18n.js");
    const files = ["i18n-ar.js", "i18n-ar-more.js", "i18n-ar-teach.js", "i18n-ar-agent.js", "i18n-ar-maps.js", "i18n-ar-models.js", "i18n-ar-work.js"];
    const mods = await Promise.all(files.map((f) => import("../../web/js/core/" + f)));
    const dict = { phrases: Object.assign({}, ...mods.map((m) => m.PHRASES || {})), nouns: mods[0].NOUNS, counts: mods[0].COUNTS, patterns: mods.flatMap((m) => m.PATTERNS || []) };
    for (const [english, arabic] of [
      ["Working… step 3", "جارٍ العمل… الخطوة 3"],
      ["2 waiting", "2 بانتظار الموافقة"],
      ["13 steps, the last ones:", "13 خطوة، آخرها:"],
      ['Look for "roads" in sources', 'ابحث عن "roads" في sources'],
      ["Create in sources (rejected)", "أنشئ في sources (مرفوض)"],
      ["Answering with: Default model", "يجيب: Default model"],
      ["It answered: pong", "أجاب: pong"],
      ["Connected. The assistant now uses Local model (Ollama) (fake).", "تم الاتصال. يستخدم المساعد الآن Local model (Ollama) (fake)."],
      ["Your data does not leave this computer. It can only read.", "لا تغادر بياناتك هذا الحاسوب. يستطيع القراءة فقط."],
      ["Steps:", "الخطوات:"],
    ]) assert.equal(translate(english, dict), arabic, english);
  });
});
