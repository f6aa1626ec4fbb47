// The data administration page and the start page's figures, against the real server.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useServer, openPage, clean, api, withToken, lacks } from "./kit.mjs";

const env = useServer({ env: { VUO_BILLING: "1" } });

async function command(name, body = {}) {
  const r = await api(env.server, env.admin, "POST", "commands/" + name, body);
  assert.equal(r.status, 200, JSON.stringify(r.data));
  return r.data;
}

describe("data and backups", () => {
  it("shows the installation's figures, backs up and checks the database", async (t) => {
    if (await lacks(t, env, { command: ["system.stats", "system.integrity"] })) return;
    const stats = await command("system.stats");
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/admin/data");
    await page.waitForSelector(".glance-cell");
    const cells = await page.$$eval(".glance-cell", (els) => els.map((e) => [e.querySelector(".glance-label").textContent, e.querySelector(".glance-value").textContent]));
    const figure = (label) => cells.find(([l]) => l === label)?.[1];
    assert.equal(figure("Organizations"), String(stats.organizations), JSON.stringify(cells));
    assert.equal(figure("Users"), String(stats.users), JSON.stringify(cells));
    assert.ok(figure("Database"), JSON.stringify(cells));

    await page.getByRole("button", { name: "Back up now" }).click();
    await page.getByText("The backup is ready").waitFor({ timeout: 60000 });
    const files = await api(env.server, env.admin, "GET", "files?origin=backup");
    assert.equal(files.data.total, 1, JSON.stringify(files.data));

    // The check answers {"messages":["ok"],"ok":true}, which the page reads as healthy.
    await page.getByRole("button", { name: "Check the database" }).click();
    await page.getByText("The database is healthy.").waitFor();
    await clean(page);
    await context.close();
  });

  it("puts the dashboard's credits and job counts on the start page", async (t) => {
    if (await lacks(t, env, { command: "system.overview" })) return;
    const overview = await command("system.overview");
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    await page.waitForSelector(".home-glance .glance-cell");
    const cells = await page.$$eval(".home-glance .glance-cell", (els) => els.map((e) => [e.querySelector(".glance-label").textContent, e.querySelector(".glance-value").textContent]));
    const figure = (label) => cells.find(([l]) => l === label)?.[1];
    assert.equal(Number(figure("Credits left")), overview.credits, JSON.stringify(cells));
    assert.equal(Number(figure("Waiting")), overview.jobs.queued, JSON.stringify(cells));
    assert.equal(Number(figure("Running now")), overview.jobs.running, JSON.stringify(cells));
    await clean(page);
    await context.close();
  });
});
