// The frame of the app: consent, navigation, status line, update banner and layout.
import { checkLayout, eq, ok, patches, text, until } from "./expect.mjs";
import { scenario } from "./scenario.mjs";

const heading = (page) => text(page, ".step-title");
const stepButton = (page, name) => page.locator(".sidebar nav[aria-label='Setup steps'] button", { hasText: name });

export const tests = {
  async "consent page waits for the settings, then answers with one patch"(t) {
    const page = await t.open(scenario({ read_settings: { hold: true } }));
    await until(async () => (await heading(page)) === "Operating system", "placeholder page");
    await page.evaluate(() => window.__fake.set("read_settings", { value: null }));
    const s = (await import("./scenario.mjs")).settings;
    await page.evaluate((v) => window.__fake.settle("read_settings", { value: v }), { ...s, telemetry: null });
    await until(async () => (await heading(page)) === "Diagnostics", "consent page");
    eq(await text(page, ".consent-card .section-title"), "Share anonymous diagnostics");
    await t.shot(page, "page-consent");
    await checkLayout(page);
    await page.getByRole("button", { name: "Share" }).click();
    await until(async () => (await heading(page)) === "Operating system", "back to the first step");
    eq(await patches(t, page), [{ telemetry: true }], "settings patches");
    await until(async () => (await t.calls(page, "track")).some((c) => c.event === "telemetry_enabled"), "telemetry_enabled");
    eq(await text(page, ".diag-toggle"), "Diagnostics on");
  },

  async "refusing diagnostics sends no telemetry_enabled; a fleet view covers the consent page"(t) {
    const page = await t.open(scenario({}, { telemetry: null }));
    await until(async () => (await heading(page)) === "Diagnostics", "consent page");
    await page.getByRole("button", { name: "Devices" }).click();
    await until(async () => (await heading(page)) === "Devices", "devices view");
    await page.getByRole("button", { name: "Devices" }).click();
    await until(async () => (await heading(page)) === "Diagnostics", "consent again");
    await page.getByRole("button", { name: "No thanks" }).click();
    await until(async () => (await heading(page)) === "Operating system", "first step");
    eq(await patches(t, page), [{ telemetry: false }]);
    ok(!(await t.calls(page, "track")).some((c) => c.event === "telemetry_enabled"), "telemetry_enabled sent");
    const first = (await t.calls(page, "track")).slice(0, 2);
    eq(first, [{ event: "app_start", props: {} }, { event: "step_view", props: { step: "image" } }], "start events");
  },

  async "step buttons: earlier steps usable, later ones only through Next"(t) {
    const page = await t.open(scenario());
    await until(async () => (await text(page, "[data-testid=release-line]")).startsWith("0.3.10"), "releases");
    await page.getByRole("button", { name: "Next" }).click();
    await until(async () => (await heading(page)) === "Network", "network");
    await page.getByRole("button", { name: "Next" }).click();
    await until(async () => (await heading(page)) === "Access", "access");
    const usable = async () => {
      const out = [];
      for (const n of ["Operating system", "Network", "Access", "Storage", "Write"])
        if (await stepButton(page, n).isEnabled()) out.push(n);
      return out;
    };
    eq(await usable(), ["Operating system", "Network"], "usable on access");
    await page.getByRole("button", { name: "Cloud cards" }).click();
    await until(async () => (await heading(page)) === "Cloud cards", "cloud view");
    eq(await usable(), ["Operating system", "Network", "Access"], "usable with a fleet view open");
    await stepButton(page, "Access").click();
    await until(async () => (await heading(page)) === "Access", "back from the fleet view");
    await stepButton(page, "Operating system").click();
    await until(async () => (await heading(page)) === "Operating system", "os");
    eq(await usable(), [], "usable after going back to the first step");
    const steps = (await t.calls(page, "track")).filter((c) => c.event === "step_view").map((c) => c.props.step);
    eq(steps, ["image", "network", "access", "image"], "step_view events (fleet views send none)");
  },

  async "status line reads Ready to write only on a complete Storage step"(t) {
    const page = await t.open(scenario({}, { hostname: "falcon-02", ssid: "Hangar-5G" }));
    const status = () => text(page, "[data-testid=status-line]");
    await until(async () => (await text(page, "[data-testid=release-line]")).startsWith("0.3.10"), "releases");
    for (const name of ["Network", "Access"]) {
      await page.getByRole("button", { name: "Next" }).click();
      await until(async () => (await heading(page)) === name, name);
      eq(await status(), "Configure your device", `status on ${name}`);
    }
    await page.getByRole("button", { name: "Next" }).click();
    await until(async () => (await status()) === "Ready to write", "ready on storage");
    await page.evaluate(() => window.__fake.set("list_block_devices", { value: [] }));
    await until(async () => (await status()) === "Configure your device", "not ready once the card is gone", 6000);
  },

  async "update banner: progress, failure, retry and Later"(t) {
    const page = await t.open(scenario({
      "updater.check": { value: { version: "0.4.0", currentVersion: "0.3.10", rid: 7 } },
      "updater.download_and_install": { hold: true },
    }));
    await until(async () => (await text(page, ".update-text")) === "Update available v0.4.0", "banner");
    eq((await t.calls(page, "track")).find((c) => c.event === "update_check")?.props, { offered: true, version: "0.4.0" });
    await page.getByRole("button", { name: "Update & restart" }).click();
    await until(async () => (await page.locator(".update-banner .btn-primary").textContent()) === "Downloading…", "downloading");
    ok(await page.locator(".update-banner .btn-primary").isDisabled(), "button usable while installing");
    ok(!(await page.getByRole("button", { name: "Later" }).isVisible()), "Later shown while installing");
    const [install] = await t.calls(page, "updater.download_and_install");
    eq(install.rid, 7, "update resource id");
    await page.evaluate((ch) => {
      window.__fake.deliver(ch, { event: "Started", data: { contentLength: 200 } });
      window.__fake.deliver(ch, { event: "Progress", data: { chunkLength: 49 } });
    }, install.onEvent);
    await until(async () => (await page.locator(".update-banner .btn-primary").textContent()) === "Downloading 25%", "percentage");
    await page.evaluate(() => window.__fake.settle("updater.download_and_install", { error: "signature mismatch" }));
    await until(async () => (await text(page, ".update-text")) === "Update to v0.4.0 failed: signature mismatch", "failure text");
    eq(await page.locator(".update-banner .btn-primary").textContent(), "Try again");
    const failed = (await t.calls(page, "track")).find((c) => c.event === "update_install");
    eq([failed.props.version, failed.props.outcome, failed.props.error], ["0.4.0", "failed", "signature mismatch"]);
    ok(typeof failed.props.duration_ms === "number", "duration_ms");
    eq(await t.calls(page, "process.restart"), [], "restart after a failed install");
    await page.getByRole("button", { name: "Later" }).click();
    await until(async () => (await page.locator(".update-banner").count()) === 0, "banner hidden");
  },

  async "a failed update check shows no banner"(t) {
    const page = await t.open(scenario({ "updater.check": { error: "manifest unreachable" } }));
    await until(async () => (await t.calls(page, "track")).some((c) => c.event === "update_check"), "update_check");
    eq((await t.calls(page, "track")).find((c) => c.event === "update_check").props, { offered: false, version: null });
    eq(await page.locator(".update-banner").count(), 0, "banners");
  },

  async "layout at the default and the minimum window size"(t) {
    for (const [w, h] of [[1000, 680], [900, 620]]) {
      const page = await t.open(scenario({ "updater.check": { value: { version: "0.4.0", rid: 1 } } }), { width: w, height: h });
      await until(async () => (await text(page, "[data-testid=release-line]")).startsWith("0.3.10"), "releases");
      await page.getByRole("button", { name: "Radxa" }).click();
      await page.getByRole("button", { name: "Next" }).click();
      await page.getByTestId("step-problems").waitFor();
      await page.waitForTimeout(300);
      await checkLayout(page);
      await t.shot(page, `shell-${w}x${h}`);
      await page.getByRole("button", { name: /^Raspberry Pi/ }).click();
      for (const name of ["Network", "Access", "Storage"]) {
        await page.locator(".btn-next").click();
        await until(async () => (await heading(page)) === name, name);
        await page.waitForTimeout(200);
        await checkLayout(page);
      }
      await t.shot(page, `storage-${w}x${h}`);
      await page.close();
    }
  },
};
