// Smaller behaviours of the setup pages, the write's end screens and the fleet views: the SSH
// key choice, the daemon-package question per use of a version, the host name after a write,
// the retire panel's fresh card list, backend error texts as they are, and the Tailscale page.
import { eq, ok, patches, text, until } from "./expect.mjs";
import { key, scenario } from "./scenario.mjs";
import { heading, startWrite, toStorage, writeRestoringTheSameDrone } from "./flow.mjs";

const toAccess = async (page) => {
  await until(async () => /·/.test(await text(page, "[data-testid=release-line]")), "release line");
  for (const next of ["Network", "Access"]) {
    await page.locator(".btn-next").click();
    await until(async () => (await heading(page)) === next, next);
  }
};

export const tests = {
  async "Another key on a fresh profile keeps SSH login on with a key"(t) {
    const page = await t.open(scenario({ detect_ssh_keys: { value: [{ label: "id_ed25519.pub", contents: key }] } }));
    await toAccess(page);
    await page.locator("#access-advanced > summary").click();
    await page.getByRole("radio", { name: "Another key" }).check();
    await until(async () => (await patches(t, page)).some((p) => p.authorizedKey === ""), "the empty key stored");
    eq((await patches(t, page)).find((p) => p.authorizedKey === ""), { authorizedKey: "", sshMode: "key-only" });
    await page.locator("#ssh-key").waitFor();
    ok((await text(page, "#access-advanced > summary")).includes("SSH login: SSH key"), "the mode stays SSH key");
    eq(await page.getByText("SSH is turned off. Manage this drone from its web dashboard instead.").count(), 0, "SSH not switched off");
    // Once the mode is stored, picking a key and then Another key changes only the key.
    await page.locator("[name=ssh-key-choice]").first().check();
    await until(async () => (await patches(t, page)).some((p) => p.authorizedKey === key), "the detected key picked");
    await page.getByRole("radio", { name: "Another key" }).check();
    await until(async () => (await patches(t, page)).filter((p) => p.authorizedKey === "").length === 2, "second pick");
    eq((await patches(t, page)).filter((p) => p.authorizedKey === "").at(-1), { authorizedKey: "" });
  },

  async "the daemon package is asked again each time a version comes back into use"(t) {
    const page = await t.open(scenario());
    await until(async () => /·/.test(await text(page, "[data-testid=release-line]")), "release line");
    const asked = async () => (await t.calls(page, "prepare_velmorad")).map((a) => a.image);
    // 0.3.10 is shown first; choosing it explicitly is the first use.
    await page.getByLabel("Velmora OS version").selectOption("0.3.5");
    await page.getByLabel("Velmora OS version").selectOption("0.3.10");
    await until(async () => (await asked()).includes("0.3.10"), "prepare_velmorad for 0.3.10");
    const before = (await asked()).length;
    for (const [version, calls] of [["0.3.5", before + 1], ["0.3.10", before + 2]]) {
      await page.getByLabel("Velmora OS version").selectOption(version);
      await until(async () => (await asked()).length === calls, `prepare_velmorad for ${version}`);
    }
    await new Promise((r) => setTimeout(r, 300));
    eq((await asked()).slice(-3), ["0.3.10", "0.3.5", "0.3.10"]);
  },

  async "Flash another proposes the name after the one just written, with no host name set"(t) {
    const page = await t.open(scenario({ flash_image: { value: "builtIn" } }, { hostname: null, flashedHostnames: ["velmora-01"] }));
    await toStorage(page);
    await startWrite(page);
    await page.getByText("Card ready").waitFor();
    eq((await t.calls(page, "flash_image"))[0].hostname, "velmora-03", "the default name, after the peer velmora-02");
    await until(async () => (await patches(t, page)).some((p) => p.flashedHostnames), "written name recorded");
    await page.getByRole("button", { name: "Flash another" }).click();
    await until(async () => (await patches(t, page)).some((p) => "hostname" in p), "next host name");
    eq((await patches(t, page)).filter((p) => "hostname" in p), [{ hostname: "velmora-04" }]);
  },

  async "the retire panel reads the cards when it appears, not the Cloud page's earlier list"(t) {
    const backups = [{ id: "falcon-01-b", hostname: "falcon-01", created: "2026-12-10T09:00:00Z",
      card: { fightMode: false, passwordLogin: false, encryption: { threshold: 1, tangUrls: [], cloud: true }, controlServer: "", tailnetNode: false } }];
    const old = { id: "old-1", label: "falcon-01", createdAt: "2026-03-01T10:00:00Z", lostAt: null, lastUnlockAt: null, lastUnlockIp: null };
    const page = await t.open(scenario({
      list_backups: { value: backups },
      cloud_account: { value: "op@example.com" },
      // The Cloud page's visit, the write's sign-in check, then the panel.
      cloud_list_cards: { seq: [{ value: [] }, { value: [] }, { value: [old] }] },
      cloud_create_keyset: { value: { id: "ks-new", url: "https://tang.velmora.invalid/ks-new", advertisement: { payload: "p", signatures: [] } } },
      flash_image: { value: "builtIn" },
    }));
    await page.getByRole("button", { name: "Cloud cards" }).click();
    await page.getByText("No cards use the Velmora Cloud key server yet.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Cloud cards" }).click();
    await writeRestoringTheSameDrone(t, page, "falcon-01");
    await page.locator("[data-testid=retire-panel]").waitFor();
    eq((await t.calls(page, "cloud_list_cards")).length, 3, "cloud_list_cards calls");
    eq(await text(page, "[data-testid=retire-panel] .section-title"), "Retire falcon-01's old card");
    ok(await page.locator("[data-testid=retire-panel] input[type=checkbox]").isChecked(), "the one old card starts selected");
  },

  async "an empty backend error text is shown as it is on the Devices and Cloud pages"(t) {
    const local = scenario().local_tailscale.value;
    const page = await t.open(scenario({
      local_tailscale: { value: { ...local, peers: [local.peers[0]] } },
      probe_devices: { value: ["http://velmora-02.fleet.ts.net"] },
      backup_device: { error: "" },
      cloud_account: { value: "op@example.com" },
      cloud_list_cards: { error: "" },
    }));
    await page.getByRole("button", { name: "Devices" }).click();
    const row = page.locator("[data-testid=device-row]").first();
    await row.getByRole("button", { name: "Back up settings" }).click();
    await row.locator("[role=alert]").waitFor({ state: "attached" });
    eq(await row.locator("[role=alert]").textContent(), "", "the backup's empty failure");
    await page.getByRole("button", { name: "Cloud cards" }).click();
    await until(async () => (await text(page, ".step-title")) === "Cloud cards", "cloud view");
    await page.locator(".step-content [role=alert]").waitFor({ state: "attached" });
    eq(await page.locator(".step-content [role=alert]").textContent(), "", "the card list's empty failure");
  },

  async "the finder's Get Tailscale opens the Devices page's Tailscale page"(t) {
    const local = scenario().local_tailscale.value;
    const page = await t.open(scenario({
      local_tailscale: { value: { ...local, installed: false, running: false, peers: [] } },
      probe_device: { byArg: "url", answers: { "http://falcon-07.local": { value: "192.168.1.40" } }, otherwise: { value: null } },
      tailscale_status: { value: { connected: false, name: null } },
      flash_image: { value: "builtIn" },
    }, { hostname: "falcon-07" }));
    await toStorage(page);
    await startWrite(page);
    await page.getByText("falcon-07 is online").waitFor();
    await page.getByTestId("tailscale-hint").getByRole("button", { name: "Get Tailscale" }).click();
    await until(async () => (await t.calls(page, "opener.open_url")).length === 1, "finder link");
    await page.getByRole("button", { name: "Devices" }).click();
    await page.locator(".step-content").getByRole("button", { name: "Get Tailscale" }).click();
    await until(async () => (await t.calls(page, "opener.open_url")).length === 2, "devices link");
    const [finder, devices] = (await t.calls(page, "opener.open_url")).map((a) => a.url);
    eq(finder, devices, "one Tailscale page");
  },
};
