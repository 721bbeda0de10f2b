// The four setup pages and the disk-encryption section, driven with the fake channel.
import { checkLayout, eq, ok, patches, text, until } from "./expect.mjs";
import { key, releases, scenario, sd } from "./scenario.mjs";

const heading = (page) => text(page, ".step-title");
const releasesLoaded = (page) =>
  until(async () => /^0\.|·/.test(await text(page, "[data-testid=release-line]")), "release line");

async function goTo(page, name) {
  const order = ["Operating system", "Network", "Access", "Storage"];
  const target = order.indexOf(name);
  for (let i = order.indexOf(await heading(page)); i < target; i++) {
    await page.locator(".btn-next").click();
    await until(async () => (await heading(page)) === order[i + 1], order[i + 1]);
  }
}

// Screenshots at the default and at the minimum window size; the page keeps the first size.
async function twoSizes(t, page, name) {
  await t.shot(page, `${name}-1000x680`);
  await page.setViewportSize({ width: 900, height: 620 });
  await t.shot(page, `${name}-900x620`);
}

export const tests = {
  async "operating system: maker, model, release choice and background download"(t) {
    const page = await t.open(scenario());
    await releasesLoaded(page);
    eq(await text(page, ".source-card .choice-title"), "Velmora OS for Raspberry Pi (recommended)");
    eq(await text(page, "[data-testid=release-line]"), "0.3.10 · velmora-0.3.10-arm64.img.xz · 1.2 GB", "default release");
    eq(await t.calls(page, "download_image"), [], "download before the operator settled");

    await page.getByRole("button", { name: /^Radxa/ }).click();
    await page.locator(".btn-next").click();
    eq(await text(page, "[data-testid=step-problems] li"), "Choose the Radxa model");
    const models = await page.locator("[aria-label=Model] .choice-title").allTextContents();
    eq(models, ["ROCK 5B", "ROCK 3A", "ZERO 3W"], "short model names");
    await page.locator("[data-board=rock-5b]").click();
    await until(async () => (await patches(t, page)).length === 1, "board patch");
    eq(await patches(t, page), [{ board: "rock-5b", noWifi: true }]);
    await until(async () => (await t.calls(page, "list_releases")).some((a) => a.board === "rock-5b"), "releases for the board");
    eq((await t.calls(page, "list_releases")).at(-1), { channel: null, board: "rock-5b" });

    await page.getByLabel("Velmora OS version").selectOption("0.4.0-beta.2");
    await until(async () => (await text(page, "[data-testid=download-status]")) === "Already on this computer — nothing to download.", "download status");
    const [dl] = await t.calls(page, "download_image");
    eq([dl.downloadUrl, dl.checksumUrl], [releases.releases[0].image.download_url, releases.releases[0].image.checksum_url]);
    ok(/^[0-9a-f]{16}$/.test(dl.jobId), `job id ${dl.jobId}`);
    eq(await t.calls(page, "prepare_image"), [{ imagePath: "/home/op/.cache/one.velmora.flasher/images/velmora.img.xz" }]);
    eq(await text(page, ".source-card .choice-title"), "Velmora OS for Radxa ROCK 5B", "no (recommended) for a pre-release");
    ok((await text(page, "[data-testid=release-line]")).startsWith("0.4.0-beta.2 · beta ·"), "beta tag");
    await t.shot(page, "page-os");
    await checkLayout(page);
  },

  async "operating system: a failed release list and a local image"(t) {
    const page = await t.open(scenario({
      list_releases: { error: "Couldn't reach the release server — check this computer is online." },
      "dialog.open": { seq: [{ value: null }, { value: "/home/op/images/custom build.img.xz" }] },
    }));
    await until(async () => (await text(page, "[data-testid=release-line]")).startsWith("Couldn't reach"), "error line");
    await until(async () => (await t.calls(page, "track")).some((c) => c.event === "releases_failed"), "releases_failed");
    eq((await t.calls(page, "track")).find((c) => c.event === "releases_failed").props,
      { error: "Couldn't reach the release server — check this computer is online." });
    // A fleet view over the step and back: the same error is not reported again.
    await page.getByRole("button", { name: "Devices" }).click();
    await until(async () => (await heading(page)) === "Devices", "devices view");
    await page.getByRole("button", { name: "Devices" }).click();
    await until(async () => (await heading(page)) === "Operating system", "back on the step");
    eq((await t.calls(page, "track")).filter((c) => c.event === "releases_failed").length, 1, "releases_failed once");
    await page.locator(".btn-next").click();
    eq(await text(page, "[data-testid=step-problems] li"), "Velmora OS isn't available right now — choose a local image file instead");
    await page.getByRole("button", { name: "Use custom .img" }).click();
    await until(async () => (await t.calls(page, "dialog.open")).length === 1, "dialog");
    eq((await t.calls(page, "dialog.open"))[0].filters, [{ name: "Image", extensions: ["img", "xz", "gz"] }]);
    eq(await patches(t, page), [], "a cancelled dialog changes nothing");
    await page.getByRole("button", { name: "Velmora OS isn't available" }).click();
    await until(async () => (await patches(t, page)).length === 1, "file patch");
    eq(await patches(t, page), [{ localImagePath: "/home/op/images/custom build.img.xz", useLocalImage: true }]);
    eq(await text(page, ".source-card.selected .choice-sub"), "custom build.img.xz");
    await page.locator(".btn-next").click();
    await until(async () => (await heading(page)) === "Network", "network with a local image");
  },

  async "network: networks list, password checks, WiFi test and host names"(t) {
    const page = await t.open(scenario({
      test_wifi: { seq: [{ value: "Joined Field-Ops, then switched back to Hangar-5G." }, { error: "Field-Ops refused this computer — check the password." }] },
    }));
    await releasesLoaded(page);
    await goTo(page, "Network");
    const ssid = page.locator("#ssid");
    eq(await ssid.inputValue(), "Hangar-5G", "ssid of this computer");
    eq(await patches(t, page), [], "nothing stored before an edit");
    await ssid.focus();
    eq(await page.locator("#ssid-list li").allTextContents(), ["Hangar-5G", "Field-Ops", "<b>Guest</b>", "Workshop"], "all entries for an exact match");
    eq(await page.locator("#ssid-list b").count(), 0, "an SSID is shown as text, never as markup");
    await ssid.fill("FIELD");
    eq(await page.locator("#ssid-list li").allTextContents(), ["Field-Ops"]);
    await ssid.fill("zzz");
    eq(await page.locator("#ssid-list li").allTextContents(), ["No matching network — it'll be saved as typed."]);
    await ssid.fill(" Field-Ops ");

    const pw = page.locator("#password");
    await pw.fill("short");
    eq(await text(page, "#password-help"), "A WiFi password is 8–63 characters — the device cannot join with this one.");
    ok(await page.getByRole("button", { name: "Test from this computer" }).isDisabled(), "test usable with a bad password");
    await pw.fill("correct horse");
    await page.getByRole("button", { name: "Test from this computer" }).click();
    await until(async () => (await text(page, "#wifi-test-result")) === "Joined Field-Ops, then switched back to Hangar-5G.", "test result");
    eq((await t.calls(page, "test_wifi"))[0], { ssid: "Field-Ops", password: "correct horse" }, "ssid trimmed, password as typed");
    await pw.fill("correct horse!");
    ok((await text(page, "#wifi-test-result")).startsWith("Optional:"), "result hidden after an edit");
    await pw.fill("correct horse");
    eq(await text(page, "#wifi-test-result"), "Joined Field-Ops, then switched back to Hangar-5G.", "result back for the same text");

    const host = page.locator("#hostname");
    eq(await host.inputValue(), "velmora-03", "default skips tailnet peers and flashed cards");
    await host.fill("Falcon");
    eq(await text(page, "#hostname-help"), "Use lowercase letters, numbers, and hyphens only (e.g. falcon-01).");
    await host.fill("falcon-01");
    eq(await text(page, "#hostname-help"),
      "falcon-01 is already on your tailnet — Tailscale will name this one falcon-01-1, so the address above won't be the one it answers on.");
    await page.getByRole("button", { name: "Use falcon-02" }).click();
    await until(async () => (await host.inputValue()) === "falcon-02", "suggested name");
    eq(await text(page, "#hostname-help"), "Reachable at falcon-02.local");
    await page.getByRole("button", { name: "This device uses Ethernet or cellular only" }).click();
    await page.getByText("No WiFi will be written to the card").waitFor();
    const all = await patches(t, page);
    eq(all.at(-1), { noWifi: true });
    ok(all.some((p) => p.hostname === "falcon-02") && all.some((p) => p.ssid === " Field-Ops "), "ssid and hostname stored");
    ok(!all.some((p) => "telemetry" in p), "unrelated keys sent");
    await t.shot(page, "page-network");
    await checkLayout(page);
  },

  async "network: restoring a backup copies its card once and asks same or new drone"(t) {
    const backups = [
      { id: "falcon-01-b", hostname: "falcon-01", created: "2026-12-10T09:00:00Z",
        card: { fightMode: true, passwordLogin: true, encryption: { threshold: 1, tangUrls: ["http://10.0.0.5:7500"], cloud: false }, controlServer: "https://hs.fleet.example", tailnetNode: true } },
      { id: "falcon-01-a", hostname: "falcon-01", created: "2026-11-01T09:00:00Z", card: null },
      { id: "hawk-a", hostname: "hawk", created: "2026-12-01T09:00:00Z", card: null },
    ];
    const page = await t.open(scenario({ list_backups: { value: backups }, fetch_tang_adv: { value: '{"payload":"x","signatures":[]}' } }));
    await releasesLoaded(page);
    await goTo(page, "Network");
    await page.getByRole("switch", { name: "Restore settings" }).click();
    await page.locator(".btn-next").click();
    eq(await text(page, "[data-testid=step-problems] li"), "Pick the drone whose backup goes on this card");
    await page.locator("#restore-drone").check();
    await until(async () => (await patches(t, page)).length === 2, "card patch");
    eq((await patches(t, page))[1], {
      fightMode: true, remoteAccess: true, sshMode: "password", encryption: true, tangUrls: ["http://10.0.0.5:7500"], tangThreshold: 1,
      tangCloud: false, selfHosted: true, controlServer: "https://hs.fleet.example",
    }, "patch from the backup's card");
    await until(async () => (await t.calls(page, "fetch_tang_adv")).length === 1, "key server retested");
    await page.getByText("falcon-01 is online right now. Only choose this if you're replacing its card.").waitFor();
    await page.locator("#restore-same-drone").click();
    await until(async () => (await patches(t, page)).length === 3, "same-drone patch");
    eq((await patches(t, page))[2], { hostname: "falcon-01" }, "same drone takes the backup's name and nothing else");
    eq(await text(page, "#hostname-help"), "Reachable at falcon-01.local", "own name is not taken when restoring onto the same drone");
    await page.getByRole("button", { name: "New drone" }).click();
    await until(async () => (await patches(t, page)).length === 4, "new-drone patch");
    eq((await patches(t, page))[3], {}, "new drone sends an empty patch and keeps the hostname");
    await page.locator("details summary", { hasText: "Earlier backups (1)" }).click();
    await page.locator("input[name=restore-backup]").nth(1).check();
    await until(async () => (await patches(t, page)).length === 5, "earlier backup");
    await page.getByText("This backup doesn't record fight mode, encryption or remote access — check Access yourself.").waitFor();
    await t.shot(page, "page-network-restore");
  },

  async "access: fight mode, Headscale users and the SSH key of this computer"(t) {
    const page = await t.open(scenario({
      detect_ssh_keys: { value: [{ label: "id_ed25519.pub", contents: key }] },
      identify_public_key: { value: { algorithm: "ssh-ed25519", comment: "operator@groundstation", fingerprint: "SHA256:Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg" } },
      headscale_users: { value: ["ops"] },
    }));
    await releasesLoaded(page);
    await goTo(page, "Access");
    eq(await text(page, "#access-advanced summary"), "Advanced · SSH login: SSH key", "one detected key makes key-only the default");
    await page.getByRole("switch", { name: "Fight mode" }).click();
    await until(async () => (await patches(t, page)).length === 1, "fight patch");
    eq((await patches(t, page))[0], { fightMode: true, remoteAccess: true });
    ok(await page.getByRole("switch", { name: "Remote access" }).isDisabled(), "remote switch locked by fight mode");
    await page.locator(".btn-next").click();
    eq(await page.locator("[data-testid=step-problems] li").allTextContents(), ["Add a pre-auth key — in fight mode the tailnet is the only way in"]);
    eq(await text(page, "#fight-mode-help"), "Finish Remote access above to continue. In fight mode the tailnet is the only way into this drone.");

    await page.getByRole("radio", { name: "Headscale" }).click();
    await page.locator("#control-server").fill("https://hs.fleet.example");
    await page.locator("#auth-key").fill("hskey-api-abcdef");
    await until(async () => (await page.locator("#headscale-user").inputValue()) === "ops", "only user chosen");
    eq(await t.calls(page, "headscale_users"), [{ controlServer: "https://hs.fleet.example", apiKey: "hskey-api-abcdef" }], "asked once per pair");
    const all = await patches(t, page);
    ok(all.some((p) => p.authKey === "hskey-api-abcdef" && p.authKeyWrittenTo === null), "key patch clears the reuse record");
    eq(all.at(-1), { headscaleUser: "ops" });
    eq(await text(page, "#auth-key-help"), "Each card gets its own one-time key, valid for 90 days.");
    await t.shot(page, "page-access");
    await checkLayout(page);
    await page.locator("#access-advanced summary").click();
    await page.getByText("operator@groundstation · id_ed25519.pub").waitFor();
    await page.locator(".btn-next").click();
    await until(async () => (await heading(page)) === "Storage", "storage");
  },

  async "access: old images cannot use fight mode or encryption; a malformed key blocks Next"(t) {
    const page = await t.open(scenario({}, { sshMode: "key-only", authorizedKey: "AAAAC3NzaC1lZDI1NTE5AAAAIKp3x" }));
    await releasesLoaded(page);
    await page.getByLabel("Velmora OS version").selectOption("0.3.5");
    await goTo(page, "Access");
    ok(await page.getByRole("switch", { name: "Fight mode" }).isDisabled(), "fight mode usable on 0.3.5");
    ok(await page.getByRole("switch", { name: "Disk encryption" }).isDisabled(), "encryption usable on 0.3.5");
    await page.getByText("Needs Velmora OS v0.3.6 or newer — pick it in Operating system").first().waitFor();
    ok(await page.locator("#access-advanced").evaluate((d) => d.open), "advanced fold forced open");
    eq(await text(page, "#ssh-key-help"), "That doesn't look like an SSH public key — it should start with ssh-ed25519, ssh-rsa, …");
    await page.locator(".btn-next").click();
    await page.getByRole("button", { name: "Paste a full SSH public key — it starts with ssh-ed25519, ssh-rsa, …" }).click();
    await until(() => page.evaluate(() => document.activeElement?.id === "ssh-key"), "fix focuses the key field");
    // A key-shaped line whose body is no ed25519 key: still refused, and no fingerprint asked for.
    await page.locator("#ssh-key").fill("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKp3x operator@groundstation");
    eq(await text(page, "#ssh-key-help"), "That doesn't look like an SSH public key — it should start with ssh-ed25519, ssh-rsa, …");
    eq(await t.calls(page, "identify_public_key"), [], "no identity for a malformed key");
    // Fixed: the fold that the problem forced open closes again.
    await page.locator("#ssh-key").fill(key);
    await until(() => page.locator("#access-advanced").evaluate((d) => !d.open), "fold closes once the key is fixed");
    await page.locator("#access-advanced summary").click();
    await until(() => page.locator("#access-advanced").evaluate((d) => d.open), "the operator opens it");
  },

  async "encryption: the Wi-Fi warning stands below the two steps"(t) {
    const page = await t.open(scenario({}, { hostname: "falcon-07", ssid: "Hangar 4" }));
    await releasesLoaded(page);
    await goTo(page, "Access");
    await page.getByRole("switch", { name: "Disk encryption" }).click();
    const warning = page.getByText("The Wi-Fi password stays unencrypted so the drone can connect before it unlocks.", { exact: false });
    await warning.waitFor();
    const below = await warning.evaluate((el) =>
      [...document.querySelectorAll(".enc-step")].map((step) => !step.contains(el) && Boolean(step.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING)));
    eq(below, [true, true], "after step 1 and step 2");
  },

  async "encryption: test servers, threshold, recovery file"(t) {
    const page = await t.open(scenario({
      fetch_tang_adv: { seq: [{ value: '{"payload":"a","signatures":[]}' }, { error: "could not reach Tang at http://10.0.0.9:7500: connection refused" }] },
      save_recovery_file: { value: true },
    }, { hostname: "falcon-07" }));
    await releasesLoaded(page);
    await goTo(page, "Access");
    await page.getByRole("switch", { name: "Disk encryption" }).click();
    await page.locator("#tang-server-0").fill("http://10.0.0.5:7500");
    await page.getByRole("button", { name: "Add a server" }).click();
    await page.locator("#tang-server-1").fill(" http://10.0.0.9:7500/ ");
    await page.getByRole("button", { name: "Test connection" }).click();
    await page.getByText("could not reach Tang at http://10.0.0.9:7500: connection refused").waitFor();
    eq(await page.getByRole("img", { name: "Reachable" }).count(), 1, "one tested row");
    eq((await t.calls(page, "fetch_tang_adv")).map((a) => a.url), ["http://10.0.0.5:7500", " http://10.0.0.9:7500/ "], "URLs as typed");
    eq((await patches(t, page)).at(-1), { tangUrls: ["http://10.0.0.5:7500", "http://10.0.0.9:7500/"] });
    await page.locator(".btn-next").click();
    eq(await page.locator("[data-testid=step-problems] li").allTextContents(), [
      "Test the connection to your key server",
      "Save the recovery key — download it, or confirm you saved it elsewhere",
    ]);
    await page.locator("#threshold").fill("5");
    await until(async () => (await patches(t, page)).at(-1)?.tangThreshold === 2, "threshold clamped");
    await page.getByRole("button", { name: "Remove server 2" }).click();
    ok((await page.locator("#threshold").count()) === 0, "threshold hidden with one server");
    await page.getByRole("button", { name: "Download recovery key" }).click();
    await until(async () => (await t.calls(page, "save_recovery_file")).length === 1, "save");
    const [save] = await t.calls(page, "save_recovery_file");
    eq(save.defaultName, "falcon-07-recovery-key.txt");
    const lines = save.contents.split("\n");
    const recoveryKey = await text(page, "#recovery-key");
    ok(/^[0-9a-f]{48}$/.test(recoveryKey), "48 hex digits");
    eq([lines[0], lines[4], lines[6], lines[7], lines[9], lines.length], [
      "Velmora disk-encryption recovery key", "Device:    falcon-07", "Unlock:    2 of 1 key server(s):",
      "  - http://10.0.0.5:7500", `Recovery key: ${recoveryKey}`, 11,
    ]);
    ok(save.contents.endsWith(`${recoveryKey}\n`), "ends with one line feed");
    ok(/^Saved: {5}\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(lines[5]), lines[5]);
    await page.getByRole("img", { name: "Step 2 done" }).waitFor();
    eq(await page.locator("[data-testid=step-problems] li").allTextContents(), ["Set the key servers needed to unlock between 1 and 1"]);
    await t.shot(page, "page-access-encryption");
    await checkLayout(page);
  },

  async "storage: polling only while shown, unusable targets, guide and erase warning"(t) {
    const devices = [sd("sdb", 32_000_000_000, { mounted: true, mount_points: ["/media/op/boot", "/media/op/root"] }), sd("sdc", 4_000_000_000),
      { path: "usb:rk356x", name: "RK3566/RK3568 board", size: 0, size_human: "—", removable: true, mounted: false, mount_points: [] }];
    const page = await t.open(scenario({ list_block_devices: { value: devices } }, { board: "rock-5b", noWifi: true, hostname: "falcon-02" }));
    await releasesLoaded(page);
    await goTo(page, "Storage");
    await page.locator("[data-path='/dev/sdb']").waitFor();
    ok(await page.locator("[data-path='/dev/sdc']").isDisabled(), "small card usable");
    ok(await page.locator("[data-path='usb:rk356x']").isDisabled(), "other family usable");
    await page.getByText("This is a RK3566/RK3568 board; the image is for the Radxa ROCK 5B").waitFor();
    await page.getByText("Too small for this image").waitFor();
    await page.getByText("Mounted as /media/op/boot, /media/op/root").waitFor();
    await page.getByTestId("flashing-guide").waitFor();
    eq(await text(page, "[data-testid=flashing-guide] h2"), "No SD card? Write straight to the board over USB");
    await page.locator(".btn-next").click();
    eq(await page.locator("[data-testid=step-problems] li").allTextContents(), ["Pick where to write"]);
    await page.locator("[data-path='/dev/sdb']").click();
    await page.getByText("Erase sdb · 32 GB?").waitFor();
    await page.getByText("Everything on /dev/sdb is overwritten. This cannot be undone. You'll be asked for your password before the write starts — stay nearby.").waitFor();
    eq(await text(page, ".btn-next"), "Flash SD Card");
    const summary = await page.locator(".summary-row").evaluateAll((rows) => rows.map((r) => [r.querySelector("dt").textContent, r.querySelector("dd").textContent]));
    eq(summary.slice(0, 4), [["Image", "Velmora OS 0.3.10 for Radxa ROCK 5B"], ["velmorad", "The version built into the image"],
      ["Hostname", "falcon-02.local"], ["WiFi", "Ethernet or cellular only"]]);
    eq(summary.slice(-2), [["Target", "sdb · 32 GB"], ["Velmora Cloud", "Off · sign in to link it to your account"]]);
    const counts = (await t.calls(page, "track")).filter((c) => c.event === "devices_listed").map((c) => c.props.count);
    eq(counts, [0, 3], "devices_listed on entry and when the count changed");
    await page.getByRole("button", { name: "Devices" }).click();
    await until(async () => (await heading(page)) === "Devices", "devices view");
    await page.getByRole("button", { name: "Devices" }).click();
    await until(async () => (await heading(page)) === "Storage", "back on the step");
    eq((await t.calls(page, "track")).filter((c) => c.event === "devices_listed").map((c) => c.props.count), [0, 3],
      "no devices_listed again for the same count under a fleet view");
    await t.shot(page, "page-storage");
    await checkLayout(page);

    const before = await page.evaluate(() => window.__fake.count("list_block_devices"));
    await page.waitForTimeout(5000);
    const during = await page.evaluate(() => window.__fake.count("list_block_devices"));
    ok(during - before >= 2 && during - before <= 4, `polled ${during - before} times in 5 s (every 2 s expected)`);
    await page.getByRole("button", { name: "Back" }).click();
    await until(async () => (await heading(page)) === "Access", "access");
    const left = await page.evaluate(() => window.__fake.count("list_block_devices"));
    await page.waitForTimeout(2500);
    eq(await page.evaluate(() => window.__fake.count("list_block_devices")), left, "no polling after leaving the step");
  },

  async "storage: a fitting board in flashing mode becomes the target"(t) {
    const page = await t.open(scenario({
      list_block_devices: { value: [{ path: "usb:rk3588", name: "RK3588/RK3588S/RK3582 board", size: 0, size_human: "—", removable: true, mounted: false, mount_points: [] }] },
      cloud_account: { value: "op@fleet.example" },
    }, { board: "rock-5b", noWifi: true, hostname: "falcon-02" }));
    await releasesLoaded(page);
    await goTo(page, "Storage");
    await page.getByText("Replace everything on the Radxa ROCK 5B's built-in storage?").waitFor();
    eq(await text(page, "[data-path='usb:rk3588'] .choice-title"), "Radxa ROCK 5B, built-in storage");
    eq(await page.getByTestId("flashing-guide").count(), 0, "guide hidden");
    eq(await text(page, ".btn-next"), "Write to Radxa ROCK 5B");
    ok(await page.getByRole("switch", { name: "Link to Velmora Cloud" }).isDisabled(), "cloud link for a USB target");
    await page.getByText("Off · connect it from its device page").waitFor();
    eq(await text(page, "[data-testid=status-line]"), "Ready to write");
  },

  async "storage: signing in on the page turns the cloud row into the link switch"(t) {
    const page = await t.open(scenario({
      cloud_account: { seq: [{ value: null }, { value: "op@fleet.example" }] },
      cloud_sign_in_start: { value: { token: "tok-1", authUrl: "https://cloud.invalid/signin?t=tok-1" } },
      cloud_sign_in_poll: { seq: [{ value: { status: "pending" } }, { value: { status: "signedIn", email: "op@fleet.example" } }] },
    }, { hostname: "falcon-02" }));
    await releasesLoaded(page);
    await goTo(page, "Storage");
    await page.getByRole("button", { name: "Sign in with Google" }).click();
    await until(async () => (await t.calls(page, "opener.open_url")).length === 1, "browser opened");
    eq(await t.calls(page, "opener.open_url"), [{ url: "https://cloud.invalid/signin?t=tok-1" }]);
    await page.getByRole("switch", { name: "Link to Velmora Cloud" }).waitFor({ timeout: 8000 });
    eq(await t.calls(page, "cloud_sign_in_poll"), [{ token: "tok-1" }, { token: "tok-1" }], "polled until signed in");
    await page.getByText("Links to op@fleet.example on first start").waitFor();
    await page.getByRole("switch", { name: "Link to Velmora Cloud" }).click();
    await until(async () => (await patches(t, page)).at(-1)?.cloudLink === false, "cloud link stored");
    await page.getByText("Off", { exact: true }).last().waitFor();
  },

  async "storage: the erase warning stands above Write at the minimum window size, under a long page"(t) {
    const page = await t.open(scenario({ list_block_devices: { value: [sd("sdb", 32_000_000_000), sd("sdc", 64_000_000_000)] } },
      { board: "rock-5b", noWifi: true, hostname: "falcon-02", authKey: "tskey-auth-abc", remoteAccess: true, sshMode: "disabled" }));
    await releasesLoaded(page);
    await goTo(page, "Storage");
    await page.locator("[data-path='/dev/sdc']").click();
    for (const [width, height] of [[1000, 680], [900, 620]]) {
      await page.setViewportSize({ width, height });
      const alert = page.getByText("Erase sdc · 64 GB?");
      await alert.waitFor();
      const seen = await page.evaluate(() => {
        const a = [...document.querySelectorAll(".alert")].find((el) => el.textContent.startsWith("Erase"));
        const r = a.getBoundingClientRect();
        const next = document.querySelector(".btn-next").getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, nextTop: next.top, h: window.innerHeight, scrolled: document.querySelector(".step-content").scrollTop };
      });
      ok(seen.top >= 0 && seen.bottom <= seen.nextTop && seen.nextTop < seen.h, `erase warning in view above Write at ${width}x${height}: ${JSON.stringify(seen)}`);
      eq(seen.scrolled, 0, "nothing scrolled");
      await checkLayout(page);
    }
    await page.setViewportSize({ width: 1000, height: 680 });
    await twoSizes(t, page, "page-storage-erase");
  },

  async "storage: nothing listed: the page says built-in card slots are not supported"(t) {
    const page = await t.open(scenario({ list_block_devices: { value: [] } }, { hostname: "falcon-02" }));
    await releasesLoaded(page);
    await goTo(page, "Storage");
    await page.getByText("Insert an SD card and it'll show up here.").waitFor();
    eq(await text(page, "[data-testid=reader-note]"), "Built-in SD card slots aren't supported — put the card in a USB card reader.");
    eq(await page.locator(".alert").count(), 0, "no erase warning without a target");
    await checkLayout(page);
    await twoSizes(t, page, "page-storage-empty");
    // A card in a USB reader takes the note away.
    await page.evaluate((d) => window.__fake.set("list_block_devices", { value: [d] }), sd("sdb", 32_000_000_000));
    await page.locator("[data-path='/dev/sdb']").waitFor();
    eq(await page.getByTestId("reader-note").count(), 0);
  },
};
