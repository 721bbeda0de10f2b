// The setup steps after a write: finding the drone by probing and on the tailnet, the hotspot
// offer, and connecting a drone on the local network to Tailscale.
import { eq, ok, text, until } from "./expect.mjs";
import { scenario } from "./scenario.mjs";
import { startWrite, toStorage } from "./flow.mjs";

const probes = (answers) => ({ byArg: "url", answers: Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, { value: v }])), otherwise: { value: null } });
const tracked = async (t, page, event) => (await t.calls(page, "track")).filter((c) => c.event === event).map((c) => c.props);

async function written(t, overrides, settings = {}) {
  const page = await t.open(scenario({ flash_image: { value: "builtIn" }, "opener.open_url": { value: null }, ...overrides }, { hostname: "falcon-07", ...settings }));
  await toStorage(page);
  await startWrite(page);
  await page.getByText("Card ready").waitFor();
  return page;
}

// Opens a fleet view over the Written screen, runs `meanwhile`, and closes it again.
async function roundTrip(page, view, meanwhile) {
  await page.getByRole("button", { name: view }).click();
  await until(async () => (await text(page, ".step-title")) !== "Write", `${view} view`);
  await meanwhile();
  await page.getByRole("button", { name: view }).click();
  await page.getByText("Card ready").waitFor();
}

export const tests = {
  async "both probes answer: found on the local network, already on the tailnet, continue setup"(t) {
    const page = await written(t, {
      probe_device: probes({ "http://falcon-07.local": "192.168.1.40", "http://10.42.0.1": "10.42.0.1" }),
      tailscale_status: { value: { connected: true, name: "falcon-07.fleet.ts.net" } },
    });
    await page.getByText("falcon-07 is online").waitFor();
    eq((await page.locator("[data-testid=found-note]").textContent()).trim(), "Also answers as falcon-07.local.");
    eq(await tracked(t, page, "device_found"), [{ via: "lan" }]);
    await page.getByTestId("tailscale-connected").waitFor();
    eq((await page.getByTestId("tailscale-connected").textContent()).trim(), "On your tailnet as falcon-07.fleet.ts.net");
    eq((await t.calls(page, "tailscale_login")).length, 0, "no sign-in needed");
    eq(await page.locator(".finder-step").evaluateAll((els) => els.map((e) => e.dataset.marker)), ["done", "done", "done", "current", "current"]);
    await page.getByRole("button", { name: "Continue setup" }).click();
    await until(async () => (await t.calls(page, "opener.open_url")).length === 1, "browser");
    eq((await t.calls(page, "opener.open_url"))[0].url, "http://192.168.1.40/fly/#device=%2Fsetup");
    eq(await tracked(t, page, "setup_continue_click"), [{ via: "lan" }]);
    await page.getByRole("button", { name: "the device page" }).first().click();
    await until(async () => (await t.calls(page, "opener.open_url")).length === 2, "device page");
    eq((await t.calls(page, "opener.open_url"))[1].url, "http://192.168.1.40/fly/#device=%2Fsettings%2Fdevice");
    await t.shot(page, "finder-found-lan");
  },

  async "a self-hosted control server is sent to the drone before the sign-in link, then the panel polls"(t) {
    const local = scenario().local_tailscale.value;
    const page = await written(t, {
      local_tailscale: { value: { ...local, selfHosted: true, controlUrl: "https://hs.fleet.example" } },
      probe_device: probes({ "http://falcon-07.local": "192.168.1.41" }),
      tailscale_status: { seq: [{ value: { connected: false, name: null } }, { value: { connected: false, name: null } }, { value: { connected: true, name: null } }] },
      set_device_control_server: { value: null },
      tailscale_login: { value: "https://login.velmora.invalid/a/xyz" },
    });
    const button = page.getByRole("button", { name: "Connect to hs.fleet.example" });
    await button.waitFor();
    eq((await page.getByTestId("tailscale-line").textContent()).trim(), "Opens the sign-in page in your browser, then authorizes this device.");
    await button.click();
    await until(async () => (await t.calls(page, "opener.open_url")).length === 1, "sign-in link opened");
    const order = (await page.evaluate(() => window.__fake.calls.map((c) => c.name))).filter((n) => n === "set_device_control_server" || n === "tailscale_login");
    eq(order, ["set_device_control_server", "tailscale_login"]);
    eq((await t.calls(page, "set_device_control_server"))[0], { url: "http://192.168.1.41", controlServer: "https://hs.fleet.example" });
    eq(await tracked(t, page, "tailscale_login_attempt"), [{ selfHosted: true }]);
    await page.getByRole("button", { name: "Waiting for sign-in…" }).waitFor();
    await page.getByTestId("tailscale-connected").waitFor({ timeout: 10000 });
    eq((await page.getByTestId("tailscale-connected").textContent()).trim(), "On your tailnet");
    eq((await tracked(t, page, "tailscale_login_connected")).length, 1);
  },

  async "fight mode: no probes and no hotspot offer; a new tailnet peer with a taken name is the drone"(t) {
    const page = await written(t, { probe_device: { value: "192.168.1.99" } }, { fightMode: true, authKey: "tskey-auth-fight", sshMode: "disabled" });
    const local = scenario().local_tailscale.value;
    await page.evaluate((l) => window.__fake.set("local_tailscale", { value: l }), {
      ...local, peers: [...local.peers, { hostName: "falcon-07-1", dnsName: "falcon-07-1.fleet.ts.net.", os: "linux", online: true, ip: "100.64.0.7", sameTailnet: true }],
    });
    await page.getByText("falcon-07 is online").waitFor({ timeout: 10000 });
    eq((await page.locator("[data-testid=found-note]").textContent()).trim(), "On your private network as falcon-07-1 — falcon-07 was taken.");
    eq((await t.calls(page, "probe_device")).length, 0, "no probes in fight mode");
    eq(await tracked(t, page, "device_found"), [], "the tailnet watch sends no device_found");
    eq(await page.getByTestId("hotspot-hint").count(), 0);
    eq(await page.getByTestId("tailscale-panel").count(), 0, "the Tailscale panel is for the local network only");
  },

  async "the hotspot offer comes after the fifth unanswered attempt; a failed join shows its text"(t) {
    const page = await written(t, { probe_device: { value: null }, join_wifi: { error: "Secrets were required, but not provided." } });
    eq((await page.locator("[data-testid=looking-hint]").allTextContents()).map((s) => s.trim()),
      ["The first start takes a few minutes and it restarts once — don't unplug it. Keep this computer on the same network."]);
    await until(async () => (await t.calls(page, "probe_device")).length >= 8, "four attempts", 15000);
    eq(await page.getByTestId("hotspot-hint").count(), 0, "no offer after four attempts");
    await page.getByTestId("hotspot-hint").waitFor({ timeout: 10000 });
    ok((await t.calls(page, "probe_device")).length >= 10, "five attempts before the offer");
    eq(new Set((await t.calls(page, "probe_device")).map((a) => a.url)), new Set(["http://falcon-07.local", "http://10.42.0.1"]));
    await page.getByRole("button", { name: "Join its hotspot" }).click();
    await page.getByText("Secrets were required, but not provided.").waitFor();
    eq(await t.calls(page, "join_wifi"), [{ ssid: "falcon-07", password: "moontulip" }]);
    eq(await tracked(t, page, "hotspot_join_failed"), [{ error: "Secrets were required, but not provided." }]);
    await t.shot(page, "finder-looking-hotspot");
  },

  async "a drone that joins the tailnet while Devices is open is found once it is closed"(t) {
    const page = await written(t, { probe_device: { value: null } });
    await page.getByText("Looking for falcon-07…").waitFor();
    const local = scenario().local_tailscale.value;
    await roundTrip(page, "Devices", async () => {
      const asked = await t.calls(page, "local_tailscale").then((c) => c.length);
      await page.evaluate((l) => window.__fake.set("local_tailscale", { value: l }), {
        ...local, peers: [...local.peers, { hostName: "falcon-07", dnsName: "falcon-07.fleet.ts.net", os: "linux", online: true, ip: "100.64.0.7", sameTailnet: true }],
      });
      await until(async () => (await t.calls(page, "local_tailscale")).length > asked, "a status with the new peer", 8000);
    });
    await page.getByText("falcon-07 is online").waitFor({ timeout: 3000 });
    eq((await page.locator("[data-testid=found-note]").textContent()).trim(), "On your private network, so you can reach it from anywhere.");
  },

  async "the hotspot offer and a failed join survive a fleet view, and the probes go on under it"(t) {
    const page = await written(t, { probe_device: { value: null }, join_wifi: { error: "Secrets were required, but not provided." } });
    await page.getByTestId("hotspot-hint").waitFor({ timeout: 20000 });
    await page.getByRole("button", { name: "Join its hotspot" }).click();
    await page.getByText("Secrets were required, but not provided.").waitFor();
    for (const view of ["Cloud cards", "Devices"]) {
      await roundTrip(page, view, async () => {
        const before = (await t.calls(page, "probe_device")).length;
        await until(async () => (await t.calls(page, "probe_device")).length > before, "a probe attempt under the fleet view", 5000);
      });
      // Shown at once: the count of unanswered attempts did not start again.
      ok(await page.getByTestId("hotspot-hint").isVisible(), `hotspot offer after ${view}`);
      ok(await page.getByText("Secrets were required, but not provided.").isVisible(), `join failure after ${view}`);
    }
    eq((await t.calls(page, "join_wifi")).length, 1);
  },
};
