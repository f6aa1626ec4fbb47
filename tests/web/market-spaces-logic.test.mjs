// The plain logic of the marketplace, team space and video pages under node: filter arguments, card states,
// price wording, file names and clocks, the camera readout, timeline marks, the camera question scheduler,
// space rights and counts, and the message checks.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { initialMarket, toggleFacet } from "../../web/js/core/browse-state.js";
import * as M from "../../web/js/pages-work/market-logic.js";
import * as S from "../../web/js/pages-work/spaces-logic.js";
import * as F from "../../web/js/pages-work/fmv-logic.js";
import { priceLabel, fileName, clock, usagePoints } from "../../web/js/pages-work/util.js";

const DIR = new URL("../../web/js/pages-work/", import.meta.url);

describe("the logic files", () => {
  it("import nothing from the app's core", () => {
    for (const n of ["market-logic.js", "spaces-logic.js", "fmv-logic.js"]) {
      const text = readFileSync(new URL(n, DIR), "utf8");
      for (const m of text.matchAll(/^import .* from "([^"]+)";$/gm)) assert.match(m[1], /^\.\/[a-z-]+\.js$/, n + " imports " + m[1]);
    }
  });
});

describe("marketplace", () => {
  it("asks facets with the filters only", () => {
    const cases = [
      [toggleFacet(initialMarket(), "tag", "roads"), { tag: "roads" }],
      [toggleFacet(toggleFacet(initialMarket(), "tag", "roads"), "tag", "roads"), {}],
      [initialMarket({ q: "port", asset_kind: "model", provider: "o1", featured: true, sort: "price", page: 3 }), { q: "port", asset_kind: "model", provider: "o1", featured: true }],
      [initialMarket({ q: "" }), {}],
    ];
    for (const [st, want] of cases) assert.deepEqual(M.facetArgs(st), want);
    assert.equal(M.hasMarketFilters(initialMarket({ sort: "name" })), false);
    assert.equal(M.hasMarketFilters(initialMarket({ q: "zzz" })), true);
  });

  it("words prices, card states, asking and approving", () => {
    for (const [price, billing, want] of [[5, true, "5.00 credits"], [5, false, "Free"], [0, true, "Free"], [null, true, "Free"]]) assert.equal(priceLabel(price, billing), want);
    for (const [item, want] of [[{ mine: true }, "Your listing"], [{ my_request: "deciding" }, "Request sent"], [{ my_request: "pending" }, "Request sent"],
      [{ my_request: "approved" }, "You have this"], [{ my_request: "rejected" }, "Ask for access"], [{ my_request: "cancelled" }, "Ask for access"], [{}, "Ask for access"]]) {
      assert.equal(M.cardAction(item), want, JSON.stringify(item));
    }
    assert.equal(M.askText("Acme", 5, true), "If Acme agrees, 5.00 credits are taken from your organization and you get your own copy.");
    assert.equal(M.askText("Acme", 5, false), "If Acme agrees, you get your own copy for free.");
    assert.equal(M.askText("Acme", 0, true), "If Acme agrees, you get your own copy for free.");
    assert.equal(M.approveText("Blue Team", "Roads", 5, true), "Blue Team gets a copy of \"Roads\" and 5.00 credits move to your organization.");
    assert.equal(M.approveText("Blue Team", "Roads", undefined, true), "Blue Team gets a copy of \"Roads\".");
    assert.equal(M.sellerName({ name: "Acme" }), "Acme");
    assert.equal(M.sellerName(null), "another organization");
  });

  it("finds an incoming request's price among the seller's listings", () => {
    const mine = [{ id: "a", price_credits: 5 }, { id: "b" }];
    assert.equal(M.priceOf(mine, "a"), 5);
    assert.equal(M.priceOf(mine, "b"), 0);
    assert.equal(M.priceOf(mine, "c"), undefined);
    assert.equal(M.priceOf(null, "a"), undefined);
  });

  it("checks an offer before sending it", () => {
    const cases = [
      [{ kind: "application", title: "Atlas", link_url: " " }, "An application needs the web address where it can be opened."],
      [{ kind: "application", title: "", link_url: "" }, "An application needs the web address where it can be opened."],
      [{ kind: "source", title: "Rivers", asset_id: "" }, "Choose which item you want to offer."],
      [{ kind: "source", title: " ", asset_id: "s1" }, "Give the listing a title."],
      [{ kind: "source", title: "Rivers", asset_id: "s1" }, null],
      [{ kind: "application", title: "Atlas", link_url: "https://apps.example/atlas" }, null],
    ];
    for (const [values, want] of cases) assert.equal(M.offerProblem(values), want, JSON.stringify(values));
  });

  it("tells whether a browse answer read again shows the cards drawn from an earlier one", () => {
    const a = { id: "a", title: "Roads", my_request: null, cover_url: "/dl/t1" };
    const b = { id: "b", title: "Atlas", my_request: null, cover_url: null };
    const cases = [
      ["the same answer", { items: [a, b], total: 2 }, { items: [a, b], total: 2 }, true],
      ["only a cover link made anew", { items: [a, b], total: 2 }, { items: [{ ...a, cover_url: "/dl/t2" }, b], total: 2 }, true],
      ["a cover taken away", { items: [a, b], total: 2 }, { items: [{ ...a, cover_url: null }, b], total: 2 }, true],
      ["a request sent meanwhile", { items: [a, b], total: 2 }, { items: [a, { ...b, my_request: "pending" }], total: 2 }, false],
      ["a new listing in front", { items: [a, b], total: 2 }, { items: [{ id: "c", title: "Rivers" }, a, b], total: 3 }, false],
      ["the same cards in another order", { items: [a, b], total: 2 }, { items: [b, a], total: 2 }, false],
      ["more listings past this page", { items: [a, b], total: 2 }, { items: [a, b], total: 30 }, false],
      ["nothing before, nothing now", { items: [], total: 0 }, { items: [], total: 0 }, true],
      ["no answer before", null, { items: [a], total: 1 }, false],
    ];
    for (const [name, before, after, want] of cases) assert.equal(M.sameCards(before, after), want, name);
  });

  it("turns the facets answer into rows", () => {
    const rows = M.facetRows({ providers: [{ org: "o1", name: "Acme", count: 2 }], types: [{ kind: "source", count: 1 }], tags: [{ tag: "harbour", count: 2 }, null] });
    assert.deepEqual(rows.providers, [{ key: "provider", value: "o1", label: "Acme", count: 2 }]);
    assert.deepEqual(rows.types, [{ key: "asset_kind", value: "source", label: "Data source", count: 1 }]);
    assert.deepEqual(rows.tags, [{ key: "tag", value: "harbour", label: "harbour", count: 2 }]);
    assert.deepEqual(M.facetRows(null), { providers: [], types: [], tags: [] });
  });
});

describe("videos", () => {
  it("names files and writes clocks", () => {
    assert.equal(fileName("Harbour / pass: 2024", "srt"), "Harbour_pass_2024.srt");
    assert.equal(fileName("", "srt"), "download.srt");
    assert.equal(fileName("a".repeat(80), "srt"), "a".repeat(60) + ".srt");
    for (const [s, want] of [[5, "0:05"], [65.4, "1:05"], [3725, "1:02:05"]]) assert.equal(clock(s), want);
  });

  it("reads the camera line and whether there is a track", () => {
    assert.equal(F.readout(5, { lat: 50.0005, lon: 10.0005, alt: 100.4, heading: 0, annotations: [{ label: "car" }] }),
      "0:05 · 50.00050, 10.00050 · 100 m high · heading 0° · Notes here: car");
    assert.equal(F.readout(5, { lat: 50.0005, lon: 10.0005, alt: null, heading: null, annotations: [] }), "0:05 · 50.00050, 10.00050");
    assert.equal(F.readout(65, { lat: 1, lon: 2, annotations: [{ label: "a" }, { label: "b" }] }), "1:05 · 1.00000, 2.00000 · Notes here: a, b");
    for (const [video, want] of [[{ track: [{}, {}] }, true], [{ track: [{}] }, false], [{ track: null }, false], [{}, false], [{ track: "x" }, false]]) {
      assert.equal(F.hasTrack(video), want, JSON.stringify(video));
    }
  });

  it("places timeline marks in percent, at least half a percent wide", () => {
    const marks = F.timelineMarks([{ id: "a", t_start: 10, t_end: 20 }, { id: "b", t_start: 30 }], 100);
    assert.deepEqual(marks.map(({ left, width }) => ({ left, width })), [{ left: 10, width: 10 }, { left: 30, width: 0.5 }]);
    assert.deepEqual(F.timelineMarks([{ t_start: 1 }], 0), []);
    assert.deepEqual(F.timelineMarks([{ t_start: 150 }], 100).map((m) => m.left), [100]);
    assert.equal(F.noteTime({ t_start: 10, t_end: 20 }), "0:10 – 0:20");
    assert.equal(F.noteTime({ t_start: 30 }), "0:30");
    for (const [text, want] of [["", null], ["2", 2], ["2.5", 2.5], ["x", NaN], ["-1", NaN]]) assert.deepEqual(F.secondsOf(text), want, text);
  });

  // A fake clock and asks the test answers by hand: the scheduler's own rules, step by step.
  const rig = (hasTrack = true) => {
    let time = 0;
    const asks = [];
    let open = 0;
    let most = 0;
    const poll = F.cameraPoll({
      hasTrack,
      now: () => time,
      ask: (t) => new Promise((resolve) => {
        open++;
        most = Math.max(most, open);
        asks.push({ t, resolve: () => { open--; resolve({}); } });
      }),
    });
    const flush = () => new Promise((r) => setImmediate(r));
    return { poll, asks, flush, advance: (ms) => { time += ms; }, most: () => most };
  };

  it("asks one camera question at a time, no sooner than 0.4 s apart while playing", async () => {
    const r = rig();
    for (let ms = 0; ms <= 10000; ms += 50) {
      r.poll.tick(ms / 1000);
      const last = r.asks.at(-1);
      // Each answer comes 100 ms after its question.
      if (last && !last.done && ms % 100 === 0) {
        last.done = true;
        last.resolve();
        await r.flush();
      }
      r.advance(50);
    }
    assert.ok(r.asks.length <= 26, String(r.asks.length));
    assert.ok(r.asks.length >= 20, String(r.asks.length));
    assert.equal(r.most(), 1);
  });

  it("asks at once on a seek, or right after the open question with the newest time", async () => {
    const r = rig();
    r.poll.now(1);
    assert.deepEqual(r.asks.map((a) => a.t), [1]);
    r.poll.now(2);
    r.poll.now(3);
    assert.equal(r.asks.length, 1);
    r.asks[0].resolve();
    await r.flush();
    assert.deepEqual(r.asks.map((a) => a.t), [1, 3]);
    r.asks[1].resolve();
    await r.flush();
    assert.equal(r.asks.length, 2);
    assert.ok(r.poll.isNewest(2));
    assert.ok(!r.poll.isNewest(1));
  });

  it("never asks for a video without a track", async () => {
    const r = rig(false);
    for (let i = 0; i < 100; i++) {
      r.poll.tick(i / 10);
      r.advance(500);
    }
    r.poll.now(3);
    await r.flush();
    assert.equal(r.asks.length, 0);
  });
});

describe("team spaces", () => {
  const space = { created_by: "c", members: [{ user: "e", role: "editor" }, { user: "v", role: "viewer" }] };
  it("gives rights from the stored space", () => {
    const cases = [
      ["c", false, { change: true, post: true, leave: false }],
      ["e", false, { change: true, post: true, leave: true }],
      ["v", false, { change: false, post: true, leave: true }],
      ["s", true, { change: true, post: true, leave: false }],
      ["s", false, { change: false, post: false, leave: false }],
      [null, false, { change: false, post: false, leave: false }],
    ];
    for (const [who, canDelete, want] of cases) assert.deepEqual(S.spaceRights(space, who, canDelete), want, who + " " + canDelete);
  });

  it("counts members and things and words the pinned line", () => {
    const now = new Date().toISOString();
    const ago = () => "just now";
    assert.equal(S.countsLine({ member_count: 1, item_count: 0, last_activity: now }, ago), "1 member · 0 things · last activity just now");
    assert.equal(S.countsLine({ member_count: 2, item_count: 1 }, ago), "2 members · 1 thing");
    assert.equal(S.pinnedLine(1), "1 message is pinned.");
    assert.equal(S.pinnedLine(2), "2 messages are pinned.");
    assert.equal(S.pinnedLine(0), "");
    assert.deepEqual(usagePoints([{ key: "2026-01-02", spent: 2.5 }]), [{ label: "2026-01-02", value: 2.5 }]);
  });

  it("counts a message in code points as the server does", () => {
    const cases = [
      ["", "Write something before you post."],
      ["   \n ", "Write something before you post."],
      ["a".repeat(5000), null],
      ["a".repeat(5001), "A message can be at most 5,000 characters."],
      ["é".repeat(5000), null],
      ["é".repeat(5001), "A message can be at most 5,000 characters."],
      ["😀".repeat(5000), null],
      ["😀".repeat(5001), "A message can be at most 5,000 characters."],
      ["  " + "a".repeat(5000) + "  ", null],
    ];
    for (const [text, want] of cases) assert.equal(S.postProblem(text), want, text.slice(0, 3) + " " + text.length);
  });

  it("groups things by kind in the known order, others after by name", () => {
    const groups = S.groupThings([{ kind: "zeta", id: 1 }, { kind: "reports", id: 2 }, { kind: "sources", id: 3 }, { kind: "alpha", id: 4 }, { kind: "sources", id: 5 }]);
    assert.deepEqual(groups.map((g) => [g.label, g.items.length]), [["Data source", 2], ["Report", 1], ["alpha", 1], ["zeta", 1]]);
  });
});

describe("the pages in Arabic", () => {
  const FILES = ["marketplace.js", "market-browse.js", "spaces.js", "fmv.js", "money.js", "market-logic.js", "spaces-logic.js", "fmv-logic.js"];
  // The tables the app loads, in its order: a phrase may have its Arabic from any of them.
  const load = async () => {
    const { translate, loadTables } = await import("../../web/js/core/i18n.js");
    const dict = await loadTables();
    return (s) => translate(s, dict);
  };

  it("has Arabic for every whole phrase the pages write", async () => {
    const tr = await load();
    const seen = new Set();
    for (const f of FILES) {
      for (const m of readFileSync(new URL(f, DIR), "utf8").matchAll(/"((?:[^"\\]|\\.)*)"/g)) {
        const t = m[1];
        // Whole phrases only: pieces of composed texts end in a space, a colon or a quote and are checked below.
        if (!/^[A-Z]/.test(t) || /[#{}<>=\\]/.test(t) || /[ :"]$/.test(t) || /^[A-Z_]+$/.test(t)) continue;
        if (["Feature", "FeatureCollection", "AbortError", "ArrowLeft", "ArrowRight"].includes(t)) continue;
        seen.add(t);
      }
    }
    assert.ok(seen.size > 150, String(seen.size));
    const missing = [...seen].filter((t) => tr(t) === t);
    assert.deepEqual(missing, []);
  });

  it("has Arabic for the composed texts", async () => {
    const tr = await load();
    const composed = [
      "1 member", "3 members", "0 things", "1 member · 0 things · last activity just now", "Show 4 more", "1 message is pinned.", "3 messages are pinned.",
      "A message can be at most 5,000 characters.", "Ask for access to \"Roads\"", M.askText("Acme", 5, true), M.askText("Acme", 0, true),
      M.approveText("Blue Team", "Roads", 5, true), M.approveText("Blue Team", "Roads", 0, true), "From Acme", "5.00 credits", "12 points.",
      "Video added, but the track could not be read: bad file", "Length 0:04", "0:02 of 0:04", "Go to 0:10 – 0:20", "Save the notes as SRT",
      "0.05 per km2", "0.05 per unit", "Starter: 100 credits (AED 100)", "Seen it: Job failures", "Approve: Roads", "Remove Roads", "Add Roads",
      F.readout(5, { lat: 50.0005, lon: 10.0005, alt: 100.4, heading: 0, annotations: [{ label: "car" }] }),
    ];
    for (const text of composed) assert.notEqual(tr(text), text, text);
    assert.equal(tr("Show 4 more"), "عرض 4 أخرى");
  });
});
