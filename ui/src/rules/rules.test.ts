import { describe, expect, it } from "vitest";
import * as f from "./fields";
import { releaseAtLeast } from "./version";
import { defaultHostname, nextFreeHostname, nextHostname } from "./hostnames";
import { ageText, sizeText } from "./format";
import { defaultSettings, type Settings } from "../settings/settings";
import { emptySituation, tangStepDone, type Situation } from "./situation";
import { accessProblems, imageProblems, networkProblems, problemBoxTitle, restoreProblems, writeProblems } from "./problems";
import { summaryRows } from "./summary";
import type { BackupSummary, Board, Release } from "../channel/types";

const hex64 = "0123456789abcdef".repeat(4);

describe("field checks", () => {
  it.each([
    ["", false], ["1234567", true], ["12345678", false], ["a".repeat(63), false], ["z".repeat(64), true],
    [hex64, false], [hex64.toUpperCase(), false], [hex64.slice(0, 63) + "g", true], ["        ", false],
  ])("wifiPasswordInvalid(%j) = %s", (pw, bad) => expect(f.wifiPasswordInvalid(pw)).toBe(bad));

  it.each([
    ["falcon-01", true], ["Falcon-01", false], ["  falcon-01  ", true], ["a".repeat(63), true], ["a".repeat(64), false],
    ["-falcon", false], ["falcon-", false], ["x", true], ["", false], ["fal_con", false],
  ])("isValidHostname(%j) = %s", (h, ok) => expect(f.isValidHostname(h)).toBe(ok));

  it.each([
    ["", true], ["   ", true], ["https://hs.example.net", true], ["http://10.0.0.5:8080", true],
    ["HTTPS://hs.example.net", false], ["https://", false], ["hs.example.net", false], ["ftp://x", false],
  ])("isUrlOrEmpty(%j) = %s", (u, ok) => expect(f.isUrlOrEmpty(u)).toBe(ok));

  // Real keys of each common type (made with ssh-keygen for these tests).
  const ED25519 = "AAAAC3NzaC1lZDI1NTE5AAAAIDk2rtn9TPomFIZHMZG62jyhhQXu/8vnaNxQhIQdnFUG";
  const RSA = "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC/iQEpogE0XDfeB7OH4xw/Vc4dUwZPKQhb3TsEnE7jF8U2QTU9CfpaWw5U+lV/ZFZjVhpxJFKuEzhJtt8gLk/J+cd0w5WGTaX+aJY354c6lEloloz/zRCyLvURDa98bCzqAz3u51wOiBUriLBJWxXx5LxcsE+xDCaJf6EzEbXXYQ==";
  const ECDSA = "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBOM+pk0pn8hLH5j9hw4JRo4aJcNNvASkVK7TUqBKXV/xNw+fffzX3PMophQOe5YN5yDRrk+1gMc8f914yOoYmBo=";
  it.each([
    ["", false], [`ssh-ed25519 ${ED25519} op@host`, false], [`  ssh-ed25519 ${ED25519}  `, false],
    [`ssh-rsa ${RSA} op@laptop`, false], [`ecdsa-sha2-nistp256 ${ECDSA}`, false],
    [`ssh-ed25519 ${ED25519} a comment with spaces`, false],
    ["AAAAC3NzaC1lZDI1NTE5", true], ["ssh-ed25519", true], ["ssh-ed25519 !!!", true], ["1ssh AAAA", true],
    // The pattern without dot-all: only the first line may look like a key.
    [`ssh-ed25519 ${ED25519} op@host\nrm -rf /`, true], [`ssh-ed25519 ${ED25519}\nsecond\nthird`, true],
    // A body that is no key blob of the named type.
    ["ssh-ed25519 AAAA", true], ["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI op@host", true],
    [`ssh-rsa ${ED25519}`, true], [`SSH-ED25519 ${ED25519}`, true],
    [`ssh-ed25519 ${ED25519.slice(0, 8)}x${ED25519.slice(9)}`, true], [`ssh-ed25519 ${RSA}`, true],
    [`ssh-ed25519 ${ED25519}AAAA`, true], ["ssh-ed25519 A", true],
  ])("sshKeyMalformed(%j) = %s", (k, bad) => expect(f.sshKeyMalformed(k)).toBe(bad));

  it.each([
    ["  " + "a".repeat(11) + "  ", true, true], ["a".repeat(12), true, false], ["", true, true],
    ["a", false, true], ["", false, false], ["abcdefgh", false, false], ["       ", false, true],
  ])("devicePasswordTooShort(%j, fight=%s) = %s", (pw, fight, short) =>
    expect(f.devicePasswordTooShort(pw, fight)).toBe(short));

  it("API keys are told from pre-auth keys by their documented prefixes", () => {
    expect(f.isApiKey(" tskey-api-abc ")).toBe(true);
    expect(f.isApiKey("hskey-api-abc")).toBe(true);
    expect(f.isHeadscaleApiKey("tskey-api-abc")).toBe(false);
    expect(f.isApiKey("tskey-auth-abc")).toBe(false);
    expect(f.isApiKey("0123456789abcdef")).toBe(false);
  });
});

describe("version gate", () => {
  it.each([
    ["0.3.6", true], ["v0.3.6", true], ["0.3.6-beta.1", true], ["0.3.7", true], ["1.0.0", true],
    ["0.3.5", false], ["0.3.5-rc.9", false], ["0.3", false], ["latest", false], ["", false], ["0.03.6", false],
  ])("releaseAtLeast(%j, 0.3.6) = %s", (v, ok) => expect(releaseAtLeast(v, "0.3.6")).toBe(ok));
});

describe("host names", () => {
  it.each<[string[], string]>([
    [[], "velmora-01"],
    [["VELMORA-01", "velmora-03"], "velmora-02"],
    [["velmora-01 "], "velmora-02"],
    [Array.from({ length: 99 }, (_, i) => `velmora-${String(i + 1).padStart(2, "0")}`), "velmora-100"],
    [Array.from({ length: 999 }, (_, i) => `velmora-${String(i + 1).padStart(2, "0")}`), "velmora-01"],
  ])("defaultHostname(%j)", (used, expected) => expect(defaultHostname(used)).toBe(expected));

  it.each([
    ["drone", "drone-02"], ["drone-2", "drone-3"], ["", "velmora-01"], ["x9", "x10"], ["falcon-09", "falcon-10"],
    ["falcon-99", "falcon-100"], ["a007", "a008"], ["  hawk  ", "hawk-02"], ["n99999999999999999999", "n100000000000000000000"],
  ])("nextHostname(%j) = %s", (n, e) => expect(nextHostname(n)).toBe(e));

  it("nextFreeHostname skips used names and gives up after 50 steps", () => {
    expect(nextFreeHostname("falcon-01", ["FALCON-02", " falcon-03 "])).toBe("falcon-04");
    const used = Array.from({ length: 80 }, (_, i) => `f-${String(i + 2).padStart(2, "0")}`);
    expect(nextFreeHostname("f-01", used)).toBe("f-52");
  });
});

describe("formatters", () => {
  it.each([
    [7_500_000_000, "7.5 GB"], [12_345_678_901, "12 GB"], [650_000_000, "650 MB"], [0, "—"], [undefined, "—"],
    [Number.NaN, "—"], [-5, "—"], [1_000_000_000, "1.0 GB"],
  ])("sizeText(%s) = %s", (b, t) => expect(sizeText(b)).toBe(t));

  const now = Date.parse("2026-05-10T12:00:00Z");
  it.each([
    ["2026-05-09T12:00:00Z", "1 day ago"], ["2026-05-10T09:30:00Z", "2 hours ago"], ["2026-05-10T11:58:10Z", "1 minute ago"],
    ["2026-05-10T11:59:30Z", "just now"], ["2026-06-01T00:00:00Z", "just now"], ["not a time", "not a time"],
  ])("ageText(%s)", (t, e) => expect(ageText(t, now)).toBe(e));
});

// ---- problem lists -------------------------------------------------------------------------

const rpi: Board = { id: "rpi", name: "Raspberry Pi", maker: "Raspberry Pi", detail: "Pi 4, Pi 5", builtinWifi: true, beta: false, tested: true };
const rock5b: Board = { id: "rock-5b", name: "Radxa ROCK 5B", maker: "Radxa", detail: "RK3588", builtinWifi: false, beta: false, tested: true };
const rock3a: Board = { id: "rock-3a", name: "Radxa ROCK 3A", maker: "Radxa", detail: "RK3568", builtinWifi: false, beta: false, tested: true };
const release = (version: string, prerelease = false, uncompressed?: number): Release => ({
  version, prerelease, created_at: "2026-01-01T00:00:00Z",
  image: { filename: `velmora-${version}.img.xz`, size: 1e9, uncompressed_size: uncompressed ?? null, download_url: "https://d/i", checksum_url: "https://d/s" },
});

function situation(settings: Partial<Settings> = {}, extra: Partial<Situation> = {}): Situation {
  return {
    ...emptySituation({ ...defaultSettings, board: "rpi", ssid: "Hangar", ...settings }),
    boards: [rpi, rock5b, rock3a],
    releases: { status: "ok", data: { releases: [release("0.3.10", false, 4e9)], min_card_bytes: 8e9 } },
    devices: [{ path: "/dev/sdb", name: "sdb", size: 32e9, size_human: "32 GB", removable: true, mounted: false, mount_points: [] }],
    ...extra,
  };
}
const messages = (list: { message: string }[]) => list.map((p) => p.message);

describe("image problems", () => {
  it.each<[string, Partial<Settings>, Partial<Situation>, string[]]>([
    ["release chosen", {}, {}, []],
    ["local image without file", { useLocalImage: true, board: null }, {}, ["Choose the image file to write"]],
    ["local image with file needs no board", { useLocalImage: true, board: null, localImagePath: "/i.img" }, {}, []],
    ["no board", { board: null }, {}, ["Choose the board this card is for"]],
    ["other maker selected", {}, { selectedMaker: "Radxa" }, ["Choose the Radxa model"]],
    ["loading", {}, { releases: { status: "loading" } }, ["Wait for the Velmora OS releases to load"]],
    ["failed", {}, { releases: { status: "error", error: "offline" } }, ["Velmora OS isn't available right now — choose a local image file instead"]],
    ["empty list", {}, { releases: { status: "ok", data: { releases: [], min_card_bytes: 0 } } }, ["Velmora OS isn't available right now — choose a local image file instead"]],
  ])("%s", (_l, st, ex, expected) => expect(messages(imageProblems(situation(st, ex)))).toEqual(expected));
});

describe("network problems", () => {
  it.each<[string, Partial<Settings>, Partial<Situation>, string[]]>([
    ["complete", {}, {}, []],
    ["ssid from this computer counts", { ssid: null }, { wifiCurrent: "Office" }, []],
    ["no ssid", { ssid: "  " }, {}, ["Enter the WiFi network the device joins, or choose Ethernet or cellular only"]],
    ["no wifi skips wifi checks", { ssid: "", noWifi: true, wifiPassword: "short" }, {}, []],
    ["bad password", { wifiPassword: "short" }, {}, ["Make the WiFi password 8–63 characters"]],
    ["a missing ssid does not hide a bad password", { ssid: "", wifiPassword: "short" }, {},
      ["Enter the WiFi network the device joins, or choose Ethernet or cellular only", "Make the WiFi password 8–63 characters"]],
    ["empty hostname", { hostname: " " }, {}, ["Enter a hostname"]],
    ["capital hostname", { hostname: "Falcon" }, {}, ["Use only lowercase letters, numbers and hyphens in the hostname"]],
  ])("%s", (_l, st, ex, expected) => expect(messages(networkProblems(situation(st, ex)))).toEqual(expected));
});

const backup = (id: string, card: Partial<NonNullable<BackupSummary["card"]>> | null): BackupSummary => ({
  id, hostname: "falcon-01", created: "2026-05-01T10:00:00Z",
  card: card && { fightMode: false, passwordLogin: false, encryption: null, controlServer: "", tailnetNode: false, ...card },
});

describe("restore problems", () => {
  const backups = [backup("b1", null)];
  it.each<[string, Situation["restore"], string[]]>([
    ["off", null, []],
    ["no drone", { backup: null, sameDrone: null }, ["Pick the drone whose backup goes on this card"]],
    ["gone", { backup: "b9", sameDrone: true }, ["Pick the backup to restore — the chosen one is no longer on this computer"]],
    ["undecided", { backup: "b1", sameDrone: null }, ["Say whether the backup goes back onto the same drone or a new one"]],
    ["decided", { backup: "b1", sameDrone: false }, []],
  ])("%s", (_l, restore, expected) => expect(messages(restoreProblems(situation({}, { restore, backups })))).toEqual(expected));
});

describe("access problems", () => {
  const key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDk2rtn9TPomFIZHMZG62jyhhQXu/8vnaNxQhIQdnFUG op@host";
  it.each<[string, Partial<Settings>, Partial<Situation>, string[]]>([
    ["defaults: no key, ssh off", {}, {}, []],
    ["malformed key", { sshMode: "key-only", authorizedKey: "nonsense" }, {}, ["Paste a full SSH public key — it starts with ssh-ed25519, ssh-rsa, …"]],
    ["short password", { sshMode: "password", devicePassword: "abc" }, {}, ["Make the device password at least 8 characters"]],
    ["fight without remote or key", { fightMode: true, sshMode: "key-only", authorizedKey: "" }, {},
      ["Add an SSH key, pick Password, or turn SSH off — in fight mode the image's default login would stay on",
       "Add a pre-auth key — in fight mode the tailnet is the only way in"]],
    ["fight with headscale and no server", { fightMode: true, authorizedKey: key, authKey: "hskey-auth-x", selfHosted: true }, {},
      ["Enter your control server URL — in fight mode the tailnet is the only way in"]],
    ["fight on an old image counts as off", { fightMode: true }, { releases: { status: "ok", data: { releases: [release("0.3.5")], min_card_bytes: 0 } } }, []],
    ["headscale api key needs a user", { selfHosted: true, controlServer: "https://hs", authKey: "hskey-api-x" }, {}, ["Pick the Headscale user the drone joins as"]],
    ["rejoin needs no key", { fightMode: true, authorizedKey: key },
      { restore: { backup: "b1", sameDrone: true }, backups: [backup("b1", { tailnetNode: true })] }, []],
    ["one detected key is the default", { fightMode: true, authKey: "tskey-auth-x" }, { detectedKeys: [{ label: "id_ed25519.pub", contents: key }] }, []],
  ])("%s", (_l, st, ex, expected) => expect(messages(accessProblems(situation(st, ex)))).toEqual(expected));
});

describe("encryption problems and the key-server step", () => {
  const on = { encryption: true } as const;
  it.each<[string, Partial<Settings>, Partial<Situation>, string[], boolean]>([
    ["nothing yet", on, {}, ["Add a key server for disk encryption, or turn on unlock through Velmora Cloud",
      "Save the recovery key — download it, or confirm you saved it elsewhere"], false],
    ["edited row is untested again", on, { recoverySaved: true, tangRows: [{ url: "http://a", adv: "{}" }, { url: "http://b", adv: "" }] },
      ["Test the connection to your key server"], false],
    ["threshold above servers, cloud signed out", { ...on, tangThreshold: 3, tangCloud: true },
      { recoverySaved: true, tangRows: [{ url: "http://a", adv: "{}" }, { url: "http://b", adv: "{}" }] },
      ["Set the key servers needed to unlock between 1 and 2"], false],
    ["stored threshold 0 counts as 1", { ...on, tangThreshold: 0 }, { recoverySaved: true, tangRows: [{ url: "http://a", adv: "{}" }] }, [], true],
    ["cloud only when signed in", { ...on, tangCloud: true }, { recoverySaved: true, cloudAccount: "op@example.org" }, [], true],
  ])("%s", (_l, st, ex, expected, done) => {
    const s = situation(st, ex);
    expect(messages(accessProblems(s))).toEqual(expected);
    expect(tangStepDone(s)).toBe(done);
  });
});

describe("write problems", () => {
  const dev = (path: string, size: number) => ({ path, name: path.replace("/dev/", ""), size, size_human: "", removable: true, mounted: false, mount_points: [] });
  it.each<[string, Partial<Settings>, Partial<Situation>, string[]]>([
    ["ready", {}, {}, []],
    ["no release", {}, { releases: { status: "error" } }, ["Pick the operating system to write"]],
    ["two cards, none picked", {}, { devices: [dev("/dev/sdb", 0), dev("/dev/sdc", 0)] }, ["Pick where to write"]],
    ["two cards, one picked", {}, { devices: [dev("/dev/sdb", 0), dev("/dev/sdc", 0)], chosenPath: "/dev/sdc" }, []],
    ["no card, sd board", {}, { devices: [] }, ["Insert an SD card"]],
    ["no card, rockchip board", { board: "rock-5b" }, { devices: [] }, ["Insert an SD card or connect the board in flashing mode"]],
    ["other family on usb is not offered", { board: "rock-5b" }, { devices: [dev("usb:rk356x", 0)] }, ["Insert an SD card or connect the board in flashing mode"]],
    ["only card too small", {}, { devices: [dev("/dev/sdb", 2e9)] }, ["This card is too small for the image — insert a bigger one"]],
    ["size 0 never too small", {}, { devices: [dev("/dev/sdb", 0)] }, []],
    ["min card bytes when size unknown", {}, {
      devices: [dev("/dev/sdb", 6e9)],
      releases: { status: "ok", data: { releases: [release("0.3.10")], min_card_bytes: 8e9 } } }, ["This card is too small for the image — insert a bigger one"]],
    ["local image never too small", { useLocalImage: true, localImagePath: "/x.img" }, { devices: [dev("/dev/sdb", 1)] }, []],
    ["fight mode list", { fightMode: true, sshMode: "password", devicePassword: "short-pass" }, {},
      ["Fight mode needs Remote access with a pre-auth key — the tailnet is the only way in",
       "Fight mode needs an SSH key, a password of 12+ characters, or SSH turned off — the image's default login would stay on"]],
    ["the Network page's checks, after the write's own", { ssid: "", hostname: "BAD", fightMode: true }, {},
      ["Fight mode needs Remote access with a pre-auth key — the tailnet is the only way in",
       "Enter the WiFi network the device joins, or choose Ethernet or cellular only",
       "Use only lowercase letters, numbers and hyphens in the hostname"]],
    ["an empty host name and a short WiFi password", { hostname: " ", wifiPassword: "1234567" }, {},
      ["Make the WiFi password 8–63 characters", "Enter a hostname"]],
    ["no WiFi wanted: its checks do not apply", { noWifi: true, ssid: "", wifiPassword: "x" }, {}, []],
    ["the Access page's checks", { sshMode: "key-only", authorizedKey: "not a key" }, {},
      ["Paste a full SSH public key — it starts with ssh-ed25519, ssh-rsa, …"]],
    ["a short pi password outside fight mode", { sshMode: "password", devicePassword: "abc" }, {},
      ["Make the device password at least 8 characters"]],
    ["fight mode with Headscale and no control server", { fightMode: true, selfHosted: true, controlServer: "", authKey: "hskey-auth-x", sshMode: "disabled" }, {},
      ["Enter your control server URL — in fight mode the tailnet is the only way in"]],
  ])("%s", (_l, st, ex, expected) => expect(messages(writeProblems(situation(st, ex)))).toEqual(expected));

  it("sends every fix to the step that holds the setting", () => {
    const s = situation({ encryption: true }, { restore: { backup: null, sameDrone: null } });
    expect(writeProblems(s).map((p) => p.fix)).toEqual([
      { kind: "step", step: "access" }, { kind: "step", step: "access" }, { kind: "step", step: "network" },
    ]);
    const pages = situation({ hostname: "BAD", sshMode: "password", devicePassword: "abc" });
    expect(writeProblems(pages).map((p) => p.fix)).toEqual([{ kind: "step", step: "network" }, { kind: "step", step: "access" }]);
  });

  it.each([[1, "Fix this to continue"], [3, "Fix these 3 things to continue"]])("problem box title %i", (n, t) =>
    expect(problemBoxTitle(n)).toBe(t));
});

describe("summary rows", () => {
  const values = (s: Situation) => Object.fromEntries(summaryRows(s).map((r) => [r.label, [r.value, r.warn]]));
  it("describe a plain card", () => {
    expect(values(situation({ hostname: "falcon-01" }))).toEqual({
      Image: ["Velmora OS 0.3.10 for Raspberry Pi", false],
      velmorad: ["Checking for the newest…", false],
      Hostname: ["falcon-01.local", false],
      WiFi: ["Hangar", false],
      "Remote access": ["Off", false],
      "Device access": ["SSH disabled", false],
      "Disk encryption": ["Off", false],
      "Fight mode": ["Off", false],
      Restore: ["Off", false],
    });
  });

  it("warn where the card keeps defaults or reuses a key", () => {
    const v = values(situation(
      { board: "rock-5b", sshMode: "key-only", authKey: "tskey-api-x", authKeyWrittenTo: { hostname: "", at: "2026-01-01T00:00:00Z" }, encryption: true },
      { velmorad: { added: "velmorad 1.4.0" } },
    ));
    expect(v.WiFi).toEqual(["Hangar — Radxa ROCK 5B needs a USB WiFi adapter", true]);
    expect(v["Remote access"]).toEqual(["Tailscale · new key per card · key already used on a card", true]);
    expect(v["Device access"]).toEqual(["Image default (pi / moontulip)", true]);
    expect(v["Disk encryption"]).toEqual(["On · no key server yet", true]);
    expect(v.velmorad).toEqual(["velmorad 1.4.0 · installs on first boot if newer", false]);
  });

  it.each<[string, Partial<Settings>, Partial<Situation>, string]>([
    ["detected key label", { sshMode: "key-only" }, { detectedKeys: [{ label: "id_ed25519.pub", contents: "ssh-ed25519 AAAA me@pc" }] }, "SSH key · id_ed25519.pub"],
    ["pasted key comment", { sshMode: "key-only", authorizedKey: "ssh-ed25519 AAAA me@laptop" }, {}, "SSH key · me@laptop"],
    ["pasted key without comment", { sshMode: "key-only", authorizedKey: "ssh-ed25519 AAAA" }, {}, "SSH key · pasted"],
    ["password", { sshMode: "password", devicePassword: "longenough" }, {}, "Password for pi"],
  ])("device access: %s", (_l, st, ex, value) => expect(values(situation(st, ex))["Device access"]![0]).toBe(value));

  it("marks rows that still match the chosen backup", () => {
    const s = situation({ fightMode: true, authKey: "tskey-auth-x" }, {
      restore: { backup: "b1", sameDrone: false },
      backups: [backup("b1", { fightMode: true, encryption: null })],
    });
    const marks = Object.fromEntries(summaryRows(s).map((r) => [r.label, r.fromBackup]));
    expect(marks).toMatchObject({ "Fight mode": true, "Disk encryption": true, "Remote access": false, "Device access": false });
  });
});
