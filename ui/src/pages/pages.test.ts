import { describe, expect, it } from "vitest";
import { filterSsids, hostnameTaken, ssidEntries } from "./network/networkLogic";
import { backupGroups, restoreChoiceOutcome } from "./network/restore";
import { clampThreshold, recoveryFileName, recoveryFileText, TANG_SETUP_COMMANDS } from "./encryption/recovery";
import { downloadStatus, makerGroups, releaseTag, shortName } from "./os/osLogic";
import { chosenTarget, emptySituation, targetFitsBoard, usbFamily } from "../rules/situation";
import { defaultSettings } from "../settings/settings";
import type { BackupSummary, BlockDevice, Board, TailnetPeer } from "../channel/types";

const board = (id: string, name: string, maker: string, detail = ""): Board => ({
  id, name, maker, detail, builtinWifi: false, beta: false, tested: true,
});

describe("WiFi network list", () => {
  const entries = ssidEntries(["Hangar", "Field-Ops"], ["Field-Ops", "Workshop"]);
  it("lists nearby networks first, then saved ones not nearby", () => expect(entries).toEqual(["Hangar", "Field-Ops", "Workshop"]));
  it.each<[string, string[]]>([
    ["Hangar", ["Hangar", "Field-Ops", "Workshop"]],
    ["", ["Hangar", "Field-Ops", "Workshop"]],
    [" ops ", ["Field-Ops"]],
    ["HANG", ["Hangar"]],
    ["hangar ", ["Hangar"]],
    ["nothing", []],
  ])("typed %j", (typed, shown) => expect(filterSsids(entries, typed)).toEqual(shown));
});

describe("taken host names", () => {
  const peer = (hostName: string, sameTailnet: boolean, online = false): TailnetPeer => ({
    hostName, dnsName: `${hostName}.ts.net`, os: "linux", online, ip: "100.64.0.9", sameTailnet,
  });
  const peers = [peer("Falcon-01", true), peer("hawk", false, true)];
  it.each<[string, string | null, boolean]>([
    ["falcon-01", null, true],
    ["hawk", null, false],
    ["falcon-01", "FALCON-01", false],
    ["falcon-01", "hawk", true],
  ])("%s (restoring onto %s)", (z, same, taken) => expect(hostnameTaken(z, peers, same)).toBe(taken));
});

describe("restore choice", () => {
  const card = { fightMode: false, passwordLogin: false, encryption: null, controlServer: "", tailnetNode: false };
  const backups: BackupSummary[] = [
    { id: "a2", hostname: "falcon", created: "2026-12-02T00:00:00Z",
      card: { ...card, encryption: { threshold: 2, tangUrls: ["http://t1", "http://t2"], cloud: true }, passwordLogin: true } },
    { id: "a1", hostname: "falcon", created: "2026-11-02T00:00:00Z", card: { ...card, encryption: { threshold: 0, tangUrls: [], cloud: false } } },
    { id: "b1", hostname: "Falcon", created: "2026-12-01T00:00:00Z", card: null },
    { id: "c1", hostname: "eagle", created: "2026-10-01T00:00:00Z", card: { ...card, fightMode: true, controlServer: "https://hs" } },
  ];
  it.each<[string, Parameters<typeof restoreChoiceOutcome>[0], Parameters<typeof restoreChoiceOutcome>[1], object]>([
    ["switching on applies nothing", null, { backup: null, sameDrone: null }, {}],
    ["picking a backup copies its card", { backup: null, sameDrone: null }, { backup: "a2", sameDrone: null },
      { fightMode: false, sshMode: "password", encryption: true, tangUrls: ["http://t1", "http://t2"], tangThreshold: 2, tangCloud: true, selfHosted: false }],
    ["a threshold of 0 leaves the key servers alone", { backup: "a2", sameDrone: null }, { backup: "a1", sameDrone: null },
      { fightMode: false, encryption: true, selfHosted: false }],
    ["fight mode and a control server", null, { backup: "c1", sameDrone: false },
      { fightMode: true, remoteAccess: true, encryption: false, selfHosted: true, controlServer: "https://hs" }],
    ["same drone later only sets the host name", { backup: "a2", sameDrone: null }, { backup: "a2", sameDrone: true }, { hostname: "falcon" }],
    ["new drone later sends an empty patch", { backup: "a2", sameDrone: true }, { backup: "a2", sameDrone: false }, {}],
    ["a backup without card", null, { backup: "b1", sameDrone: true }, { hostname: "Falcon" }],
    ["a vanished backup", null, { backup: "zz", sameDrone: true }, {}],
    ["switching off", { backup: "a2", sameDrone: true }, null, {}],
  ])("%s", (_l, prev, next, patch) => expect(restoreChoiceOutcome(prev, next, backups).patch).toEqual(patch));

  it("groups backups per exact host name, sorted, newest first within a group", () => {
    const groups = backupGroups(backups);
    expect(groups.map((g) => [g.hostname, g.newest.id, g.earlier.map((b) => b.id)])).toEqual([
      ["eagle", "c1", []], ["falcon", "a2", ["a1"]], ["Falcon", "b1", []],
    ]);
  });
});

describe("unlock threshold entry", () => {
  it.each<[string, number, number]>([
    ["2", 3, 2], ["0", 3, 1], ["-4", 3, 1], ["9", 3, 3], ["", 3, 1], ["abc", 3, 1], ["2.6", 3, 3], ["1.4", 3, 1], ["2", 0, 1],
  ])("%j with %i servers", (entry, n, stored) => expect(clampThreshold(entry, n)).toBe(stored));
});

describe("recovery file", () => {
  const at = new Date("2026-12-19T01:02:03.045Z");
  it("lists the tested servers and the cloud key set", () => {
    expect(recoveryFileText({ hostname: " falcon-07 ", savedAt: at, threshold: 2, testedUrls: [" http://t1:7500 "], cloud: true, key: "ab".repeat(24) }))
      .toBe([
        "Velmora disk-encryption recovery key",
        "KEEP THIS SECRET. It unlocks the device's data partition by hand if the",
        "key servers are unreachable. It is NOT stored on the card.",
        "",
        "Device:    falcon-07",
        "Saved:     2026-12-19T01:02:03.045Z",
        "Unlock:    2 of 2 key server(s):",
        "  - http://t1:7500",
        "  - Velmora Cloud (this card's own key set)",
        "",
        `Recovery key: ${"ab".repeat(24)}`,
        "",
      ].join("\n"));
  });
  it("keeps an empty line where no server is listed, and names an unnamed device", () => {
    const lines = recoveryFileText({ hostname: "  ", savedAt: at, threshold: 1, testedUrls: [], cloud: false, key: "k" }).split("\n");
    expect(lines.slice(4, 9)).toEqual(["Device:    (unnamed device)", "Saved:     2026-12-19T01:02:03.045Z", "Unlock:    1 of 0 key server(s):", "", ""]);
  });
  it.each([["falcon-07", "falcon-07-recovery-key.txt"], [" ", "velmora-recovery-key.txt"]])("file name for %j", (h, n) =>
    expect(recoveryFileName(h)).toBe(n));
  it("sets Tang up on port 7500 with a literal printf line", () => {
    expect(TANG_SETUP_COMMANDS[2]).toBe("printf '[Socket]\\nListenStream=\\nListenStream=7500\\n' | sudo tee /etc/systemd/system/tangd.socket.d/port.conf");
  });
});

describe("operating-system page", () => {
  it.each<[Board, string]>([
    [board("rock-5a", "Radxa ROCK 5A", "Radxa"), "ROCK 5A"],
    [board("orangepi5-plus", "Orange Pi 5 Plus", "Orange Pi"), "Orange Pi 5 Plus"],
    [board("rpi", "Raspberry Pi", "Raspberry Pi"), "Raspberry Pi"],
    [board("bananapim5", "Banana Pi BPI-M5", "Banana Pi"), "BPI-M5"],
  ])("short name of %o", (b, name) => expect(shortName(b)).toBe(name));

  it("groups makers in the order they first occur", () => {
    const g = makerGroups([board("a", "A", "X"), board("b", "B", "Y"), board("c", "C", "X")]);
    expect(g.map((x) => [x.maker, x.boards.map((b) => b.id)])).toEqual([["X", ["a", "c"]], ["Y", ["b"]]]);
  });

  it.each([["0.4.0-beta.2", true, " · beta"], ["0.4.0-rc.1", true, " · pre-release"], ["0.3.10", false, ""]])("tag of %s", (v, pre, tag) =>
    expect(releaseTag({ version: v, prerelease: pre as boolean, created_at: "", image: { filename: "", size: 0, download_url: "", checksum_url: "" } })).toBe(tag));

  const progress = (percent: number, total = 100) => ({ downloaded_bytes: 1, total_bytes: total, percent, speed_bps: 0 });
  it.each<[Parameters<typeof downloadStatus>[0], Parameters<typeof downloadStatus>[1], string | null]>([
    [null, null, null],
    [{ state: "running" }, null, "Downloading in the background…"],
    [{ state: "running" }, progress(41.6), "Downloading in the background… 42%"],
    [{ state: "running" }, progress(100.4), "Downloading in the background… 100%"],
    [{ state: "running" }, progress(0, 0), "Downloading in the background…"],
    [{ state: "preparing", cached: false }, null, "Downloaded — unpacking in the background…"],
    [{ state: "done", cached: true }, null, "Already on this computer — nothing to download."],
    [{ state: "done", cached: false }, null, "Downloaded — ready to write."],
    [{ state: "failed" }, null, "Download failed — it retries when you write the card."],
  ])("download status %o", (state, p, line) => expect(downloadStatus(state, p)).toBe(line));
});

describe("target choice", () => {
  const dev = (path: string): BlockDevice => ({ path, name: path, size: 0, size_human: "", removable: true, mounted: false, mount_points: [] });
  const rock5b = board("rock-5b", "Radxa ROCK 5B", "Radxa", "RK3588");
  const rpi = board("rpi", "Raspberry Pi", "Raspberry Pi", "Pi 4, Pi 5");
  const sit = (boardId: string | null, devices: BlockDevice[], chosenPath = "") => ({
    ...emptySituation({ ...defaultSettings, board: boardId }), boards: [rock5b, rpi], devices, chosenPath,
  });
  it.each<[string, ReturnType<typeof sit>, string | null]>([
    ["the only card", sit("rpi", [dev("/dev/sdb")]), "/dev/sdb"],
    ["two cards, none picked", sit("rpi", [dev("/dev/sdb"), dev("/dev/sdc")]), null],
    ["the picked card", sit("rpi", [dev("/dev/sdb"), dev("/dev/sdc")], "/dev/sdc"), "/dev/sdc"],
    ["a picked card that vanished, one left", sit("rpi", [dev("/dev/sdb")], "/dev/sdc"), "/dev/sdb"],
    ["a board of another family is not offered", sit("rock-5b", [dev("usb:rk356x"), dev("/dev/sdb")]), "/dev/sdb"],
    ["the fitting board", sit("rock-5b", [dev("usb:rk3588")]), "usb:rk3588"],
    ["no board chosen offers USB too", sit(null, [dev("usb:rk356x")]), "usb:rk356x"],
    ["a USB board never fits a Raspberry Pi", sit("rpi", [dev("usb:rk3588")]), null],
  ])("%s", (_l, s, path) => expect(chosenTarget(s)?.path ?? null).toBe(path));

  it.each<[string, string | null]>([["RK3566", "rk356x"], ["RK3568", "rk356x"], ["RK3588S", "rk3588"], ["RK3582", "rk3588"], ["rk3588", null], ["Allwinner H618", null]])(
    "USB family of %s", (detail, family) => expect(usbFamily(board("x", "X", "M", detail))).toBe(family));

  it("fits paths", () => {
    expect(targetFitsBoard("/dev/sdb", rock5b)).toBe(true);
    expect(targetFitsBoard("usb:rk3588", rock5b)).toBe(true);
    expect(targetFitsBoard("usb:rk356x", rock5b)).toBe(false);
  });
});
