// The Cloud fleet view with the fake channel: sign-in loop, card states, mark lost, sign-out.
import { checkLayout, eq, ok, text, until } from "./expect.mjs";
import { scenario } from "./scenario.mjs";

const longLabel = "velmora-field-unit-with-a-very-long-label-that-never-ends-0123456789abcdefghijklmnopqrstuvwxyz";
export const cards = [
  { id: "c-lost", label: "velmora-01", createdAt: "2026-10-01T08:00:00Z", lostAt: "2026-12-01T09:30:00Z", lastUnlockAt: "2026-11-30T07:00:00Z", lastUnlockIp: "203.0.113.7" },
  { id: "c-used", label: "<b>falcon-02</b>", createdAt: "2026-11-01T08:00:00Z", lostAt: null, lastUnlockAt: "2026-12-18T06:45:00Z", lastUnlockIp: "198.51.100.23" },
  { id: "c-noip", label: longLabel, createdAt: "2026-11-02T08:00:00Z", lostAt: null, lastUnlockAt: "2026-12-17T06:45:00Z", lastUnlockIp: "" },
  { id: "c-new", label: "velmora-04", createdAt: "2026-12-10T12:00:00Z", lostAt: null, lastUnlockAt: null, lastUnlockIp: null },
];

const openCloud = async (page) => {
  await page.getByRole("button", { name: "Cloud cards" }).click();
  await until(async () => (await text(page, ".step-title")) === "Cloud cards", "cloud view");
};
const row = (page, id) => page.locator(`[data-testid=cloud-card]:has-text("${id}")`);
const localTime = (page, iso) => page.evaluate((t) => new Date(t).toLocaleString(), iso);

export const tests = {
  async "signed out, the sign-in loop, cards in each state, mark lost, sign out and in again"(t) {
    const page = await t.open(scenario({
      cloud_account: { value: null },
      cloud_sign_in_start: { value: { token: "tok-1", authUrl: "https://login.velmora.invalid/s/tok-1" } },
      cloud_sign_in_poll: { seq: [{ value: { status: "pending" } }, { value: { status: "signedIn", email: "op@fleet.example" } }] },
      cloud_list_cards: { value: cards },
      cloud_mark_lost: { hold: true },
      cloud_sign_out: { value: null },
    }));
    await openCloud(page);
    await page.getByText("Sign in to Velmora Cloud to see the cards bound to its key server and mark a lost one so it can never unlock again.").waitFor();
    eq(await page.getByRole("button", { name: "Refresh" }).count(), 0, "no Refresh while signed out");
    // The card's text keeps clear of its edge.
    const inset = await page.getByTestId("cloud-signin").evaluate((card) => {
      const c = card.getBoundingClientRect();
      const p = card.querySelector("p").getBoundingClientRect();
      return Math.min(p.left - c.left, p.top - c.top, c.right - p.right);
    });
    ok(inset >= 12, `sign-in card text ${inset}px from its edge`);
    await t.shot(page, "cloud-signed-out-1000x680");
    await page.setViewportSize({ width: 900, height: 620 });
    await t.shot(page, "cloud-signed-out-900x620");
    await page.setViewportSize({ width: 1000, height: 680 });

    await page.getByRole("button", { name: "Sign in with Google" }).click();
    await page.getByRole("button", { name: "Waiting for Google sign-in…" }).waitFor();
    ok(await page.getByRole("button", { name: "Waiting for Google sign-in…" }).isDisabled(), "busy button disabled");
    eq(await t.calls(page, "opener.open_url"), [{ url: "https://login.velmora.invalid/s/tok-1" }]);
    await page.locator("[data-testid=cloud-card]").first().waitFor({ timeout: 8000 });
    const polls = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "cloud_sign_in_poll").map((c) => c.at));
    eq(polls.length, 2, "polls until the first signedIn");
    ok(polls[1] - polls[0] >= 1900, `a pending answer waits 2 s (${polls[1] - polls[0]} ms)`);
    eq(await page.getByRole("button", { name: "Sign out" }).getAttribute("title"), "Signed in as op@fleet.example");

    eq(await page.locator("[data-testid=cloud-card]").evaluateAll((els) => els.map((e) => e.dataset.state)),
      ["lost", "unlocked", "unlocked", "never-unlocked"], "states in the cloud's order");
    eq(await text(page, "[data-testid=cloud-card] >> nth=0 >> .muted"), `Marked lost ${await localTime(page, cards[0].lostAt)} — it can no longer unlock`);
    eq(await row(page, "velmora-01").locator(".dot-red").count(), 1, "red dot for a lost card");
    eq(await row(page, "velmora-01").getByRole("button").count(), 0, "a lost card has no button");
    eq(await text(page, "[data-testid=cloud-card] >> nth=1 >> .muted"), `Last unlocked ${await localTime(page, cards[1].lastUnlockAt)} from 198.51.100.23`);
    eq(await text(page, "[data-testid=cloud-card] >> nth=2 >> .muted"), `Last unlocked ${await localTime(page, cards[2].lastUnlockAt)}`);
    eq(await text(page, "[data-testid=cloud-card] >> nth=3 >> .muted"), `Flashed ${await localTime(page, cards[3].createdAt)} — not unlocked yet`);
    // A label from the cloud is text, never markup.
    eq(await text(page, "[data-testid=cloud-card] >> nth=1 >> .strong"), "<b>falcon-02</b>");
    eq(await page.locator("[data-testid=cloud-card] b").count(), 0, "no element made from a label");
    await checkLayout(page);
    await t.shot(page, "cloud-cards-1000x680");
    await page.setViewportSize({ width: 900, height: 620 });
    await checkLayout(page);
    await t.shot(page, "cloud-cards-900x620");
    await page.setViewportSize({ width: 1000, height: 680 });

    // Cancel closes the confirmation without a call.
    const used = page.locator("[data-testid=cloud-card]").nth(1);
    await used.getByRole("button", { name: "Mark lost", exact: true }).click();
    await used.getByRole("button", { name: "Cancel" }).click();
    eq(await t.calls(page, "cloud_mark_lost"), [], "cancelled");

    const listsBefore = (await t.calls(page, "cloud_list_cards")).length;
    await used.getByRole("button", { name: "Mark lost", exact: true }).click();
    await page.evaluate(() => window.__fake.set("cloud_list_cards", {
      value: window.__FAKE_SCENARIO__.cloud_list_cards.value.map((c) => (c.id === "c-used" ? { ...c, lostAt: "2026-12-19T06:00:00Z" } : c)),
    }));
    await used.getByRole("button", { name: "Mark lost — can't be undone" }).click();
    await until(async () => (await t.calls(page, "cloud_mark_lost")).length === 1, "mark lost called");
    eq(await t.calls(page, "cloud_mark_lost"), [{ id: "c-used" }]);
    ok(await used.getByRole("button", { name: "Mark lost — can't be undone" }).isDisabled(), "busy while running");
    await page.evaluate(() => window.__fake.settle("cloud_mark_lost", { value: null }));
    await until(async () => (await used.getAttribute("data-state")) === "lost", "row refreshed as lost");
    ok((await t.calls(page, "cloud_list_cards")).length > listsBefore, "cards read again");

    // A second card marked lost, and a failure shown under its row.
    const fresh = page.locator("[data-testid=cloud-card]").nth(3);
    await fresh.getByRole("button", { name: "Mark lost", exact: true }).click();
    await fresh.getByRole("button", { name: "Mark lost — can't be undone" }).click();
    await until(async () => (await page.evaluate(() => window.__fake.heldCount("cloud_mark_lost"))) === 1, "second mark lost held");
    await page.evaluate(() => window.__fake.settle("cloud_mark_lost", { error: "Velmora Cloud is unavailable (HTTP 503)." }));
    await fresh.getByText("Velmora Cloud is unavailable (HTTP 503).").waitFor();
    eq(await fresh.getByRole("button", { name: "Mark lost", exact: true }).count(), 1, "confirmation closed after a failure");
    eq((await t.calls(page, "cloud_mark_lost")).map((a) => a.id), ["c-used", "c-new"]);

    // Sign out drops the list at once; signing in again reads the cards anew.
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in with Google" }).waitFor();
    eq(await page.locator("[data-testid=cloud-card]").count(), 0, "list dropped");
    const before = (await t.calls(page, "cloud_list_cards")).length;
    await page.evaluate(() => window.__fake.set("cloud_sign_in_poll", { value: { status: "signedIn", email: "op@fleet.example" } }));
    await page.getByRole("button", { name: "Sign in with Google" }).click();
    await page.locator("[data-testid=cloud-card]").first().waitFor();
    eq((await t.calls(page, "cloud_list_cards")).length, before + 1, "cards read again after signing in");
    eq(page.errors, [], "page errors");
  },

  async "no cards yet, a 401 on the list, and a fresh read of the account on each opening"(t) {
    const page = await t.open(scenario({
      cloud_account: { seq: [{ value: "op@fleet.example" }, { value: "op@fleet.example" }, { value: null }] },
      cloud_list_cards: { seq: [{ value: [] }, { error: "Signed out of Velmora Cloud — sign in again." }] },
    }));
    await openCloud(page);
    await page.getByText("No cards use the Velmora Cloud key server yet. Turn it on under Disk encryption when you flash one.").waitFor();
    await checkLayout(page);
    await t.shot(page, "cloud-empty-1000x680");
    await page.setViewportSize({ width: 900, height: 620 });
    await checkLayout(page);
    await t.shot(page, "cloud-empty-900x620");
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByText("Signed out of Velmora Cloud — sign in again.").waitFor();
    // Leaving and opening the page again reads the account again; signed out now.
    const reads = (await t.calls(page, "cloud_account")).length;
    await page.getByRole("button", { name: "Cloud cards" }).click();
    await until(async () => (await text(page, ".step-title")) !== "Cloud cards", "left the view");
    await openCloud(page);
    await page.getByRole("button", { name: "Sign in with Google" }).waitFor();
    ok((await t.calls(page, "cloud_account")).length > reads, "account read again on opening");
  },

  async "a failing account read shows the sign-in card; a link that is not a web address is never opened"(t) {
    const page = await t.open(scenario({
      cloud_account: { error: "The cloud state is not set up" },
      cloud_sign_in_start: { value: { token: "t", authUrl: "file:///etc/passwd" } },
    }));
    await openCloud(page);
    await page.getByRole("button", { name: "Sign in with Google" }).click();
    await page.getByText("Velmora Cloud sent a sign-in link that isn't a web address.").waitFor();
    eq(await t.calls(page, "opener.open_url"), [], "nothing opened");
    eq(await t.calls(page, "cloud_sign_in_poll"), [], "no poll");
    ok(!(await page.getByRole("button", { name: "Sign in with Google" }).isDisabled()), "a new click is accepted");
  },
};
