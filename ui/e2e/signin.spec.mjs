// A Velmora Cloud sign-in that completes late: it retries the write only while the Signed-out
// screen of that same run still stands; elsewhere it only records the account. Its error shows
// under the button that started it.
import { eq, ok, text, until } from "./expect.mjs";
import { scenario } from "./scenario.mjs";
import { heading, startWrite, toStorage } from "./flow.mjs";

const settle = (page, name, answer) =>
  until(() => page.evaluate(([n, a]) => window.__fake.settle(n, a), [name, answer]), `held ${name}`);

// A write that needs the cloud key server while the cloud sign-in has ended: the Signed-out
// screen, with its sign-in started and the poll held.
async function signedOutWithSignInRunning(t, overrides = {}) {
  const page = await t.open(scenario({
    cloud_account: { seq: [{ value: "op@example.com" }, { value: null }] },
    cloud_list_cards: { seq: [{ error: "Signed out of Velmora Cloud — sign in again." }, { value: [] }] },
    cloud_sign_in_start: { value: { token: "tok", authUrl: "https://login.velmora.invalid/s/tok" } },
    cloud_sign_in_poll: { hold: true },
    cloud_create_keyset: { value: { id: "ks-9", url: "https://tang.velmora.invalid/ks-9", advertisement: { payload: "p", signatures: [] } } },
    cloud_provision_device: { value: { issuer: "https://api.velmora.invalid", token: "enrol" } },
    flash_image: { value: "builtIn" },
    ...overrides,
  }, { encryption: true, tangCloud: true, hostname: "falcon-02" }));
  await toStorage(page, (p) => p.getByRole("button", { name: "I've saved it elsewhere" }).click());
  await startWrite(page);
  await page.locator("[data-testid=end-signed-out]").waitFor();
  await page.locator("[data-testid=end-signed-out] .btn-primary").click();
  await until(() => page.evaluate(() => window.__fake.heldCount("cloud_sign_in_poll") === 1), "the sign-in polls");
  return page;
}

const written = (page) => page.locator("[data-testid=end-written]").isVisible();

export const tests = {
  async "a late sign-in writes only from its own Signed-out screen, and then in full view"(t) {
    const cases = [
      {
        name: "Change settings, then a new host name",
        meanwhile: async (page) => {
          await page.getByRole("button", { name: "Change settings" }).click();
          await until(async () => (await heading(page)) === "Access", "access step");
          await page.getByRole("button", { name: /Network/ }).click();
          await until(async () => (await heading(page)) === "Network", "network step");
          await page.locator("#hostname").fill("hawk-01");
        },
        flashes: 0,
        after: async (page) => eq(await heading(page), "Network", "the page in view"),
      },
      {
        name: "the next card written already",
        meanwhile: async (page) => {
          await page.getByRole("button", { name: "Change settings" }).click();
          await until(async () => (await heading(page)) === "Access", "access step");
          await page.getByRole("switch", { name: "Disk encryption" }).click();
          await page.locator(".btn-next").click();
          await until(async () => (await heading(page)) === "Storage", "storage step");
          await startWrite(page);
          await page.getByText("Card ready").waitFor();
        },
        flashes: 1,
        after: async (page) => ok(await written(page), "the Written screen of the next card stays"),
      },
      {
        name: "a fleet view over the Signed-out screen",
        meanwhile: async (page) => {
          await page.getByRole("button", { name: "Devices" }).click();
          await until(async () => (await text(page, ".step-title")) === "Devices", "devices view");
        },
        flashes: 1,
        after: async (page) => {
          await page.getByText("Card ready").waitFor();
          ok(await written(page), "the retry's Written screen is in view");
          eq(await page.getByRole("button", { name: "Devices" }).getAttribute("aria-pressed"), "false", "the fleet view closed");
        },
      },
    ];
    const failures = [];
    for (const c of cases) {
      const page = await signedOutWithSignInRunning(t);
      try {
        await c.meanwhile(page);
        await settle(page, "cloud_sign_in_poll", { value: { status: "signedIn", email: "op@example.com" } });
        await until(async () => (await text(page, "[data-testid=status-line]")) !== "Writing in progress", `${c.name}: no run pending`);
        await new Promise((r) => setTimeout(r, 300));
        eq((await t.calls(page, "flash_image")).length, c.flashes, `${c.name}: flash_image calls`);
        await c.after(page);
        eq(page.errors, [], `${c.name}: page errors`);
      } catch (e) {
        const first = e.message.split("\n")[0];
        failures.push(first.startsWith(c.name) ? first : `${c.name}: ${first}`);
      }
      await page.close();
    }
    eq(failures, [], "cases");
  },

  async "a sign-in error shows under the button that started it, and a new sign-in clears it"(t) {
    const page = await t.open(scenario({
      cloud_sign_in_start: { seq: [{ error: "The sign-in expired. Start it again." }, { hold: true }] },
    }));
    await until(async () => /·/.test(await text(page, "[data-testid=release-line]")), "release line");
    await page.getByRole("button", { name: "Cloud cards" }).click();
    await page.locator("[data-testid=cloud-signin]").waitFor();
    await page.getByRole("button", { name: "Sign in with Google" }).click();
    await page.getByText("The sign-in expired. Start it again.").waitFor();
    // The same sign-in seen from the encryption section: its button never started it.
    await page.getByRole("button", { name: "Cloud cards" }).click();
    await page.locator(".btn-next").click();
    await page.locator(".btn-next").click();
    await until(async () => (await heading(page)) === "Access", "access step");
    await page.getByRole("switch", { name: "Disk encryption" }).click();
    await page.getByRole("button", { name: "Sign in with Google" }).waitFor();
    eq(await page.getByText("The sign-in expired. Start it again.").count(), 0, "the error under another button");
    await page.getByRole("button", { name: "Cloud cards" }).click();
    await page.getByText("The sign-in expired. Start it again.").waitFor();
    await page.getByRole("button", { name: "Sign in with Google" }).click();
    await page.getByRole("button", { name: "Waiting for Google sign-in…" }).waitFor();
    eq(await page.getByText("The sign-in expired. Start it again.").count(), 0, "a new sign-in clears the error");
  },
};
