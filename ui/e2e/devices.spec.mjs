// The Devices fleet view with the fake channel: Tailscale states, probing and counts, backups
// by hand, the saved backups with delete and restore, and the background-backups question.
import { checkLayout, eq, ok, patches, text, until } from "./expect.mjs";
import { scenario } from "./scenario.mjs";

const linux = (hostName, online, extra = {}) =>
  ({ hostName, dnsName: `${hostName}.fleet.ts.net`, os: "linux", online, ip: "100.64.0.9", sameTailnet: true, ...extra });
const tailnet = (peers, over = {}) => ({
  value: { installed: true, running: true, name: "groundstation", tailnet: "fleet.example", magicDnsSuffix: "fleet.ts.net", controlUrl: null, selfHosted: false, peers, ...over },
});
const longName = "velmora-survey-unit-with-an-extremely-long-host-name-0123456789abcdefghij";
const peers = [
  linux("velmora-02", true),
  linux("falcon-01", true),
  { ...linux("pixel", true), os: "android" },
  linux("old-1", false),
  linux("<img src=x onerror=alert(1)>", true, { dnsName: "partner-7.other.ts.net", sameTailnet: false }),
  linux(longName, true),
];
const url = (p) => `http://${p.dnsName}`;
const backups = [
  { id: "b-new", hostname: "VELMORA-02", created: "2026-12-18T06:00:00Z", card: null },
  { id: "b-hawk", hostname: "hawk", created: "2026-12-10T09:00:00Z", card: null },
  { id: "b-old", hostname: "velmora-02", created: "2026-11-01T09:00:00Z", card: null },
];

const openDevices = async (page) => {
  await page.getByRole("button", { name: "Devices" }).click();
  await until(async () => (await text(page, ".step-title")) === "Devices", "devices view");
};
const rows = (page) => page.locator("[data-testid=device-row] .strong").allTextContents();

export const tests = {
  async "no Tailscale client, then one that is not signed in"(t) {
    for (const [status, line, button] of [
      [tailnet([], { installed: false, running: false }), "Tailscale isn't installed on this computer, so there is no tailnet to look at.", "Get Tailscale"],
      [tailnet([], { running: false }), "Tailscale isn't signed in on this computer. Sign in to see your devices.", "How to sign in"],
    ]) {
      const page = await t.open(scenario({ local_tailscale: status }));
      await openDevices(page);
      await page.getByText(line).waitFor();
      await page.getByRole("button", { name: button }).click();
      await until(async () => (await t.calls(page, "opener.open_url")).length === 1, "guide opened");
      ok(/^https:\/\//.test((await t.calls(page, "opener.open_url"))[0].url), "the maker's page");
      eq(await t.calls(page, "probe_devices"), [], "no probe");
      await page.close();
    }
  },

  async "a tailnet with only phones: no probe, and the empty card"(t) {
    const page = await t.open(scenario({
      local_tailscale: tailnet([{ ...linux("pixel", true), os: "android" }, { ...linux("mac", true), os: "macOS" }]),
    }));
    await openDevices(page);
    await page.getByText("No Velmora device is answering right now.").waitFor();
    eq(await text(page, "[data-testid=no-devices] .muted"), "Your tailnet has no other machines yet.");
    eq(await t.calls(page, "probe_devices"), [], "no probe without candidates");
    await page.getByText("No backups yet. Back up a device above to keep its settings.").waitFor();
    eq(await page.locator("[data-testid=background-prompt]").count(), 0, "no prompt without backups");
    await checkLayout(page);
    await t.shot(page, "devices-empty-1000x680");
    await page.setViewportSize({ width: 900, height: 620 });
    await checkLayout(page);
    await t.shot(page, "devices-empty-900x620");
    await page.getByRole("button", { name: "Flash a card" }).click();
    await until(async () => (await text(page, ".step-title")) === "Operating system", "back to the OS step");
  },

  async "one silent and two offline machines make the summary on the empty card"(t) {
    const page = await t.open(scenario({
      local_tailscale: tailnet([linux("quiet", true), linux("off-1", false), linux("off-2", false)]),
      probe_devices: { error: "probe failed" },
    }));
    await openDevices(page);
    await page.getByText("No Velmora device is answering right now.").waitFor();
    eq(await text(page, "[data-testid=no-devices] .muted"), "1 online machine did not answer as an Velmora device · 2 offline.");
  },

  async "answering drones: counts, rows as text, probe changes, back up, open"(t) {
    const page = await t.open(scenario({
      local_tailscale: tailnet(peers),
      probe_devices: { value: [url(peers[0]), url(peers[4]), url(peers[5])] },
      list_backups: { value: backups },
      backup_device: { hold: true },
      open_device_window: { value: null },
    }, { backgroundBackups: false }));
    await openDevices(page);
    await page.locator("[data-testid=device-row]").first().waitFor();
    eq((await t.calls(page, "probe_devices"))[0], { urls: [url(peers[0]), url(peers[1]), url(peers[4]), url(peers[5])] }, "only online Linux peers probed, in order");
    eq(await rows(page), ["velmora-02", "<img src=x onerror=alert(1)>", longName], "answering devices in the status's order");
    eq(await page.locator("[data-testid=device-row] img").count(), 0, "a host name is never markup");
    eq(await text(page, "[data-testid=device-summary]"), "1 online machine did not answer as an Velmora device · 1 offline.");
    eq(await page.locator("[data-testid=device-row]").nth(1).getByRole("img", { name: "Shared from another tailnet" }).count(), 1, "shared marker");
    eq(await page.locator("[data-testid=device-row]").nth(0).getByRole("img", { name: "Shared from another tailnet" }).count(), 0, "no marker on our own");
    ok(/^Backed up \d+ (hour|day)s? ago$/.test(await text(page, "[data-testid=device-row] >> nth=0 >> [data-testid=backup-age]")), "newest backup found ignoring case");
    eq(await text(page, "[data-testid=device-row] >> nth=1 >> [data-testid=backup-age]"), "Never backed up");
    await checkLayout(page);
    await t.shot(page, "devices-data-1000x680");
    await page.setViewportSize({ width: 900, height: 620 });
    await checkLayout(page);
    await t.shot(page, "devices-data-900x620");

    // Back up: busy, then done, and the list read again.
    const first = page.locator("[data-testid=device-row]").first();
    const listsBefore = (await t.calls(page, "list_backups")).length;
    await first.getByRole("button", { name: "Back up settings" }).click();
    ok(await first.getByRole("button", { name: "Backing up…" }).isDisabled(), "busy while backing up");
    eq(await t.calls(page, "backup_device"), [{ url: "http://velmora-02.fleet.ts.net" }]);
    await page.evaluate(() => window.__fake.settle("backup_device", { value: { id: "b-now", hostname: "velmora-02", created: new Date().toISOString(), card: null } }));
    await first.getByRole("button", { name: "Backed up" }).waitFor();
    await until(async () => (await t.calls(page, "list_backups")).length > listsBefore, "backups read again");
    // A second row's backup fails with the backend's text.
    const second = page.locator("[data-testid=device-row]").nth(1);
    await second.getByRole("button", { name: "Back up settings" }).click();
    await page.evaluate(() => window.__fake.settle("backup_device", { error: "This drone is already being backed up — wait for it to finish" }));
    await second.getByText("This drone is already being backed up — wait for it to finish").waitFor();

    await first.getByRole("button", { name: "Open" }).click();
    await until(async () => (await t.calls(page, "open_device_window")).length === 1, "window opened");
    eq(await t.calls(page, "open_device_window"), [{ url: "http://velmora-02.fleet.ts.net", title: "velmora-02" }]);
    const events = (await t.calls(page, "track")).map((c) => c.event);
    ok(events.includes("device_backup") && events.includes("device_open_from_list"), `telemetry ${events}`);

    // The probe answer changes: Refresh probes again.
    await page.evaluate((u) => window.__fake.set("probe_devices", { value: u }), [url(peers[0]), url(peers[1]), url(peers[4]), url(peers[5])]);
    const probes = (await t.calls(page, "probe_devices")).length;
    await page.getByRole("button", { name: "Refresh" }).click();
    await until(async () => (await rows(page)).length === 4, "falcon-01 answers now");
    ok((await t.calls(page, "probe_devices")).length > probes, "probed again");
    eq(await text(page, "[data-testid=device-summary]"), "1 offline.");
    await first.getByRole("button", { name: "Backed up" }).waitFor();
    eq(page.errors, [], "page errors");
  },

  async "saved backups: delete with confirmation, a failure, the change event, restore onto a new card"(t) {
    const page = await t.open(scenario({
      local_tailscale: tailnet([]),
      list_backups: { value: backups },
      delete_backup: { seq: [{ value: null }, { error: "The backup file is read-only." }] },
    }, { backgroundBackups: true }));
    await openDevices(page);
    await page.locator("[data-testid=backup-row]").first().waitFor();
    eq(await page.locator("[data-testid=backup-row] .strong").allTextContents(), ["VELMORA-02", "hawk", "velmora-02"], "the store's order");
    const created = await page.evaluate((t) => new Date(t).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }), backups[1].created);
    eq(await text(page, "[data-testid=backup-row] >> nth=1 >> .muted"), `Backed up ${created}`);
    eq(await page.getByRole("switch", { name: "Keep backing up drones in the background" }).getAttribute("aria-checked"), "true");

    const hawk = page.locator("[data-testid=backup-row]").nth(1);
    await page.getByRole("button", { name: "Delete the hawk backup" }).click();
    await hawk.getByRole("button", { name: "Cancel" }).click();
    eq(await t.calls(page, "delete_backup"), [], "cancelled");
    const reads = (await t.calls(page, "list_backups")).length;
    await page.evaluate(() => window.__fake.set("list_backups", { value: window.__FAKE_SCENARIO__.list_backups.value.filter((b) => b.id !== "b-hawk") }));
    await page.getByRole("button", { name: "Delete the hawk backup" }).click();
    await hawk.getByRole("button", { name: "Delete backup" }).click();
    await until(async () => (await page.locator("[data-testid=backup-row]").count()) === 2, "list refreshed without hawk");
    eq(await t.calls(page, "delete_backup"), [{ id: "b-hawk" }]);
    ok((await t.calls(page, "list_backups")).length > reads, "read again");

    await page.getByRole("button", { name: "Delete the VELMORA-02 backup", exact: true }).click();
    await page.getByRole("button", { name: "Delete backup" }).click();
    await page.getByText("The backup file is read-only.").waitFor();

    // A background pass adds a backup: its event refreshes the list.
    await page.evaluate(() => window.__fake.set("list_backups", { value: [
      { id: "b-bg", hostname: "falcon-01", created: new Date().toISOString(), card: null }, ...window.__FAKE_SCENARIO__.list_backups.value] }));
    await page.evaluate(() => window.__fake.emit("flasher:backups-changed", null));
    await until(async () => (await page.locator("[data-testid=backup-row]").count()) === 3, "event refreshed the list");

    await page.locator("[data-testid=backup-row]").first().getByRole("button", { name: "Restore onto a card" }).click();
    await until(async () => (await text(page, ".step-title")) === "Network", "network step");
    await page.getByText(/^Uses falcon-01's newest backup, from /).waitFor();
    ok((await t.calls(page, "track")).some((c) => c.event === "backup_restore_from_list"), "telemetry");
  },

  async "the background question: Not now, Turn on without a tray, the switch and its failure"(t) {
    const one = [{ id: "b1", hostname: "velmora-02", created: "2026-12-18T06:00:00Z", card: null }];
    let page = await t.open(scenario({ local_tailscale: tailnet([]), list_backups: { value: one } }));
    await openDevices(page);
    await page.getByText("Keep backing up your drones in the background? It starts with your computer and lives in the system tray.").waitFor();
    await page.getByRole("button", { name: "Not now" }).click();
    await until(async () => (await patches(t, page)).some((p) => p.backgroundBackups === false), "answer stored");
    await until(async () => (await page.locator("[data-testid=background-prompt]").count()) === 0, "prompt gone");
    eq(await t.calls(page, "set_background_backups"), [], "Not now never calls the backend");
    await page.close();

    page = await t.open(scenario({
      local_tailscale: tailnet([]), list_backups: { value: one },
      set_background_backups: { seq: [{ value: false }, { error: null }, { hold: true }] },
    }));
    await openDevices(page);
    await page.getByRole("button", { name: "Turn on" }).click();
    await page.getByText("No system tray here, so closing the window minimizes it instead.").waitFor();
    eq(await t.calls(page, "set_background_backups"), [{ on: true }]);
    eq((await patches(t, page)).at(-1), { backgroundBackups: true });
    eq((await t.calls(page, "track")).filter((c) => c.event === "background_backups").map((c) => c.props), [{ on: true }]);
    const sw = page.getByRole("switch", { name: "Keep backing up drones in the background" });
    await until(async () => (await sw.getAttribute("aria-checked")) === "true", "switch on");
    eq(await page.locator("[data-testid=background-prompt]").count(), 0, "prompt gone once answered");
    // A failure that carries no text gets the fallback and changes nothing.
    await sw.click();
    await page.getByText("Couldn't change background backups.").waitFor();
    eq(await sw.getAttribute("aria-checked"), "true", "setting kept");
    // While a change runs the switch shows the requested value, disabled.
    await sw.click();
    await until(async () => (await sw.getAttribute("aria-checked")) === "false" && (await sw.isDisabled()), "requested value while running");
    await page.evaluate(() => window.__fake.settle("set_background_backups", { value: true }));
    await until(async () => (await patches(t, page)).at(-1)?.backgroundBackups === false, "turned off");
    ok(!(await sw.isDisabled()), "usable again");
  },

  async "a probe answer is reused for 30 s when the page reopens"(t) {
    const page = await t.open(scenario({ local_tailscale: tailnet([linux("velmora-02", true)]), probe_devices: { value: ["http://velmora-02.fleet.ts.net"] } }));
    await page.clock.install();
    await openDevices(page);
    await page.locator("[data-testid=device-row]").first().waitFor();
    eq((await t.calls(page, "probe_devices")).length, 1);
    const reopen = async () => {
      await page.getByRole("button", { name: "Devices" }).click();
      await until(async () => (await text(page, ".step-title")) !== "Devices", "left");
      await openDevices(page);
      await page.locator("[data-testid=device-row]").first().waitFor();
    };
    await page.clock.runFor(25_000);
    await reopen();
    await page.clock.runFor(100);
    eq((await t.calls(page, "probe_devices")).length, 1, "25 s old answer shown without a probe");
    await page.clock.runFor(6_000);
    await reopen();
    await until(async () => (await t.calls(page, "probe_devices")).length === 2, "probed again at 31 s");
  },
};
