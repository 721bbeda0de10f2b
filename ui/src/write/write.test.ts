import { beforeEach, describe, expect, it } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import { HOLD, installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { defaultSettings, type Settings } from "../settings/settings";
import { emptySituation, type Situation } from "../rules/situation";
import type { BackupSummary, Board, FlashProgressPayload, Release } from "../channel/types";
import { buildWriteJob } from "./writeJob";
import { runWriteJob, type RunHooks } from "./runWrite";
import { settingsPatchAfterWrite } from "./afterRun";
import { fetchImage } from "./imageEntries";
import { percentShown, progressScreen, speedText, touchesCard, withDownloadPayload, withFlashPayload } from "./progress";
import type { WriteJob, WriteProgress } from "./types";

const flush = () => new Promise((r) => setTimeout(r, 0));
const KEY = "ab".repeat(24);
const rpi: Board = { id: "rpi", name: "Raspberry Pi", maker: "Raspberry Pi", detail: "Pi 5", builtinWifi: true, beta: false, tested: true };
const rock: Board = { ...rpi, id: "rock-5b", name: "Radxa ROCK 5B", maker: "Radxa", detail: "RK3588", builtinWifi: false };
const release = (version: string): Release => ({
  version, prerelease: false, created_at: "2026-10-01T00:00:00Z",
  image: { filename: "v.img.xz", size: 1, uncompressed_size: 4e9, download_url: `https://img.invalid/${version}.xz`, checksum_url: `https://img.invalid/${version}.sha256` },
});
const sd = { path: "/dev/sdb", name: "sdb", size: 32e9, size_human: "32 GB", removable: true, mounted: false, mount_points: [] };
const usbBoard = { ...sd, path: "usb:rk3588", name: "RK3588 board" };

function situation(settings: Partial<Settings> = {}, extra: Partial<Situation> = {}): Situation {
  return {
    ...emptySituation({ ...defaultSettings, board: "rpi", ssid: "Hangar", wifiPassword: "pass word 1", ...settings }),
    boards: [rpi, rock],
    releases: { status: "ok", data: { releases: [release("0.3.10")], min_card_bytes: 8e9 } },
    devices: [sd],
    ...extra,
  };
}

const job = (s: Situation, country: string | null = "de") => buildWriteJob({ situation: s, wifiCountry: country, recoveryKey: KEY });

describe("the write job", () => {
  it("freezes the settings and page state, with unset parts as null", () => {
    const j = job(situation({ hostname: "  falcon-01 ", sshMode: "disabled" }));
    expect(j.jobId).toMatch(/^[0-9a-f]{16}$/);
    expect({ ...j, jobId: "x" }).toEqual({
      jobId: "x", sourceKind: "velmora", release: release("0.3.10"), localPath: null, targetDisk: "/dev/sdb",
      wifi: { ssid: "Hangar", password: "pass word 1", country: "DE" }, hostname: "falcon-01", tailscale: null,
      headscaleUser: "", access: { ssh: "disabled" }, encryption: null, cloudKeyServer: false, fightMode: false,
      restore: null, cloudAccount: null,
    });
    expect(Object.keys(j)).toEqual([
      "jobId", "sourceKind", "release", "localPath", "targetDisk", "wifi", "hostname", "tailscale", "headscaleUser",
      "access", "encryption", "cloudKeyServer", "fightMode", "restore", "cloudAccount",
    ]);
  });

  it.each<[string, Partial<Settings>, string | null, unknown]>([
    ["no WiFi", { noWifi: true }, "de", null],
    ["an SSID of blanks", { ssid: "   " }, "de", null],
    ["no reported country", {}, null, { ssid: "Hangar", password: "pass word 1", country: "US" }],
    ["the computer's network while the SSID was never set", { ssid: null, wifiPassword: "" }, "fr", { ssid: "Office", password: "", country: "FR" }],
  ])("wifi with %s", (_l, settings, country, wifi) => {
    expect(job(situation(settings, { wifiCurrent: "Office" }), country).wifi).toEqual(wifi);
  });

  it.each<[string, Partial<Settings>, Partial<Situation>, unknown]>([
    ["a pasted key", { authKey: " tskey-auth-1 " }, {}, { controlServer: "", authKey: "tskey-auth-1" }],
    ["Headscale", { authKey: "hskey-api-9", selfHosted: true, controlServer: " https://hs.example " }, {}, { controlServer: "https://hs.example", authKey: "hskey-api-9" }],
    ["remote access off", { authKey: "tskey-auth-1", remoteAccess: false }, {}, null],
    ["a control server that is no URL", { authKey: "tskey-auth-1", selfHosted: true, controlServer: "hs.example" }, {}, null],
    ["a card that rejoins as the backed-up drone", { authKey: "tskey-auth-1" }, {
      restore: { backup: "b1", sameDrone: true },
      backups: [{ id: "b1", hostname: "falcon", created: "", card: { fightMode: false, passwordLogin: false, encryption: null, controlServer: "", tailnetNode: true } }] as BackupSummary[],
    }, null],
  ])("tailscale with %s", (_l, settings, extra, tailscale) => {
    expect(job(situation(settings, extra)).tailscale).toEqual(tailscale);
  });

  it.each<[string, Partial<Settings>, unknown]>([
    ["a key", { sshMode: "key-only", authorizedKey: " ssh-ed25519 AAAA op " }, { ssh: "key-only", authorizedKey: "ssh-ed25519 AAAA op" }],
    ["key-only without a key", { sshMode: "key-only", authorizedKey: "" }, null],
    ["a password as typed", { sshMode: "password", devicePassword: " secret12 " }, { ssh: "password", password: " secret12 " }],
    ["password mode without one", { sshMode: "password" }, null],
    ["the default mode without a key", {}, { ssh: "disabled" }],
  ])("access with %s", (_l, settings, access) => expect(job(situation(settings)).access).toEqual(access));

  const tested = [{ url: " http://t1:7500 ", adv: "{\"payload\":1}" }, { url: "http://t2", adv: "" }];
  it.each<[string, Partial<Settings>, Partial<Situation>, unknown, boolean]>([
    ["tested rows only", { encryption: true, tangThreshold: 0 }, { tangRows: tested },
      { tangServers: [{ url: "http://t1:7500", adv: "{\"payload\":1}" }], threshold: 1, recoveryKey: KEY }, false],
    ["the cloud key server counted", { encryption: true, tangCloud: true, tangThreshold: 2 }, { tangRows: tested, cloudAccount: "op@example.com" },
      { tangServers: [{ url: "http://t1:7500", adv: "{\"payload\":1}" }], threshold: 2, recoveryKey: KEY }, true],
    ["the cloud key server while signed out", { encryption: true, tangCloud: true, tangThreshold: 2 }, { tangRows: tested }, null, false],
    ["a release below the version gate", { encryption: true }, {
      tangRows: tested, releases: { status: "ok", data: { releases: [release("0.3.5")], min_card_bytes: 0 } },
    }, null, false],
    ["encryption off", { encryption: false }, { tangRows: tested }, null, false],
  ])("encryption with %s", (_l, settings, extra, encryption, cloud) => {
    const j = job(situation(settings, extra));
    expect(j.encryption).toEqual(encryption);
    expect(j.cloudKeyServer).toBe(cloud);
  });

  it.each<[string, Partial<Settings>, Partial<Situation>, string | null]>([
    ["signed in", {}, { cloudAccount: "op@example.com" }, "op@example.com"],
    ["the link switched off", { cloudLink: false }, { cloudAccount: "op@example.com" }, null],
    ["a USB board", { board: "rock-5b" }, { cloudAccount: "op@example.com", devices: [usbBoard], chosenPath: "usb:rk3588" }, null],
    ["a same-drone restore", {}, { cloudAccount: "op@example.com", restore: { backup: "b", sameDrone: true } }, null],
    ["signed out", {}, {}, null],
  ])("cloud link when %s", (_l, settings, extra, account) => {
    expect(job(situation(settings, extra)).cloudAccount).toBe(account);
  });

  it("takes the restore choice only once same or new drone is answered", () => {
    expect(job(situation({}, { restore: { backup: "b", sameDrone: null } })).restore).toBeNull();
    expect(job(situation({}, { restore: { backup: "b", sameDrone: false } })).restore).toEqual({ backup: "b", sameDrone: false });
  });

  it("a local image needs no release", () => {
    const j = job(situation({ useLocalImage: true, localImagePath: "/img/a.img" }));
    expect([j.sourceKind, j.localPath]).toEqual(["local", "/img/a.img"]);
  });
});

// The run, against the fake channel.
const downloaded = { image_path: "/cache/images/0.3.10.img.xz", cached: true };
let fake: FakeBridge;
let replies: Record<string, (args: Record<string, unknown>) => unknown>;
beforeEach(() => {
  replies = {
    cloud_list_cards: () => [],
    download_image: () => downloaded,
    cloud_create_keyset: () => ({ id: "ks-1", url: "https://tang.velmora.invalid/ks-1", advertisement: { payload: "p", signatures: [] } }),
    mint_auth_key: () => "tskey-auth-minted",
    cloud_provision_device: () => ({ issuer: "https://api.velmora.invalid", token: "enrol-1" }),
    flash_image: () => "builtIn",
  };
  fake = installFakeBridge((name, args) => {
    const r = replies[name];
    if (!r) throw `No fake answer for ${name}`;
    return r(args);
  });
});

function hooksFor(client = new QueryClient()) {
  const log: string[] = [];
  const hooks: RunHooks = {
    image: (url, checksum, jobId) => fetchImage(client, url, checksum, jobId),
    setProgress: (p) => log.push(`progress:${p.phase}`),
  };
  return { hooks, log, client };
}
const names = () => fake.calls.map((c) => c.name);

describe("the run", () => {
  const full = (): WriteJob => ({
    ...job(situation({ encryption: true, tangCloud: true, authKey: "tskey-api-xyz", hostname: "" },
      { tangRows: [{ url: "http://t1", adv: "{}" }], cloudAccount: "op@example.com" })),
    jobId: "0123456789abcdef",
  });

  it("runs the steps in their order and sends flash_image exactly these keys", async () => {
    const { hooks, log } = hooksFor();
    const result = await runWriteJob(full(), hooks);
    expect(names()).toEqual(["cloud_list_cards", "download_image", "cloud_create_keyset", "mint_auth_key", "cloud_provision_device", "flash_image"]);
    expect(log).toEqual(["progress:downloading", "progress:flashing"]);
    expect(fake.calls[1]!.args).toEqual({ jobId: "0123456789abcdef", downloadUrl: "https://img.invalid/0.3.10.xz", checksumUrl: "https://img.invalid/0.3.10.sha256" });
    expect(fake.calls[2]!.args).toEqual({ label: "unnamed card" });
    expect(fake.calls[3]!.args).toEqual({ controlServer: "", apiKey: "tskey-api-xyz", user: "" });
    expect(fake.calls[4]!.args).toEqual({ deviceName: "unnamed card" });
    const flash = fake.calls[5]!.args;
    expect(Object.keys(flash)).toEqual(["jobId", "imagePath", "targetDisk", "wifi", "hostname", "tailscale", "access", "encryption", "fightMode", "restore", "cloudEnroll", "initFormat"]);
    expect(flash).toMatchObject({
      jobId: "0123456789abcdef", imagePath: downloaded.image_path, targetDisk: "/dev/sdb", hostname: "",
      tailscale: { controlServer: "", authKey: "tskey-auth-minted" }, restore: null, initFormat: "cloud-init",
      cloudEnroll: { issuer: "https://api.velmora.invalid", token: "enrol-1" },
      encryption: { threshold: 1, recoveryKey: KEY, tangServers: [{ url: "http://t1", adv: "{}" }, { url: "https://tang.velmora.invalid/ks-1", adv: "{\"payload\":\"p\",\"signatures\":[]}" }] },
    });
    expect(result).toEqual({
      encryption: flash.encryption, cloudCard: "ks-1", cloud: { account: "op@example.com" }, velmorad: "builtIn",
    });
  });

  it("a pasted pre-auth key and a local image go through unchanged, with no cloud calls", async () => {
    const { hooks, log } = hooksFor();
    const j = job(situation({ useLocalImage: true, localImagePath: "/img/a.img.gz", authKey: "tskey-auth-1", hostname: "hawk" }));
    replies.flash_image = () => ({ skipped: "no network" });
    const r = await runWriteJob(j, hooks);
    expect(names()).toEqual(["flash_image"]);
    expect(log).toEqual(["progress:flashing"]);
    expect(fake.calls[0]!.args).toMatchObject({ imagePath: "/img/a.img.gz", tailscale: { controlServer: "", authKey: "tskey-auth-1" }, cloudEnroll: null, initFormat: "cloud-init" });
    expect(r).toEqual({ encryption: null, cloudCard: null, cloud: null, velmorad: { skipped: "no network" } });
  });

  it("a failed cloud link still writes the card, without an enrolment", async () => {
    replies.cloud_provision_device = () => {
      throw "Velmora Cloud returned 500: busy";
    };
    const { hooks } = hooksFor();
    const r = await runWriteJob(job(situation({}, { cloudAccount: "op@example.com" })), hooks);
    expect(fake.calls.at(-1)!.args.cloudEnroll).toBeNull();
    expect(r.cloud).toEqual({ error: "Velmora Cloud returned 500: busy" });
  });

  it.each<[string, string, string[], boolean]>([
    ["a signed-out cloud stops before any download, key set or write", "cloud_list_cards", ["cloud_list_cards"], false],
    ["a failed download", "download_image", ["cloud_list_cards", "download_image"], false],
    ["a failed key set", "cloud_create_keyset", ["cloud_list_cards", "download_image", "cloud_create_keyset"], false],
    ["a failed minting", "mint_auth_key", ["cloud_list_cards", "download_image", "cloud_create_keyset", "mint_auth_key"], false],
    ["a failed write", "flash_image", ["cloud_list_cards", "download_image", "cloud_create_keyset", "mint_auth_key", "cloud_provision_device", "flash_image"], true],
  ])("%s", async (_l, failing, called, flashing) => {
    replies[failing] = () => {
      throw "Signed out of Velmora Cloud — sign in again.";
    };
    const { hooks, log } = hooksFor();
    await expect(runWriteJob(full(), hooks)).rejects.toBe("Signed out of Velmora Cloud — sign in again.");
    expect(names()).toEqual(called);
    expect(log.includes("progress:flashing")).toBe(flashing);
  });

  it.each<[string, Partial<WriteJob>, string]>([
    ["no release", { release: null }, "No Velmora release available."],
    ["no local file", { sourceKind: "local", localPath: null }, "No local image selected."],
  ])("%s fails with the front end's own message", async (_l, patch, message) => {
    const { hooks } = hooksFor();
    await expect(runWriteJob({ ...job(situation()), ...patch }, hooks)).rejects.toThrow(message);
    expect(names()).toEqual([]);
  });
});

describe("the image entry shared with the background download", () => {
  const url = "https://img.invalid/0.3.10.xz";
  it("a write of a release already downloaded calls no download", async () => {
    const { hooks, client } = hooksFor();
    await fetchImage(client, url, "c", "background0000aa");
    fake.calls = [];
    await runWriteJob(job(situation()), hooks);
    expect(names()).toEqual(["flash_image"]);
  });

  it("a write waits for a running background download instead of starting another", async () => {
    replies.download_image = () => HOLD;
    const { hooks, client } = hooksFor();
    void fetchImage(client, url, "c", "background0000aa");
    const run = runWriteJob(job(situation()), hooks);
    await flush();
    expect(names()).toEqual(["download_image"]);
    fake.pending.get("download_image")![0]!.resolve(downloaded);
    await run;
    expect(names()).toEqual(["download_image", "flash_image"]);
    expect(fake.calls[1]!.args.imagePath).toBe(downloaded.image_path);
  });

  it("a write after a failed pre-download downloads once more with its own job id", async () => {
    replies.download_image = () => {
      throw "Couldn't reach images.invalid";
    };
    const { hooks, client } = hooksFor();
    await expect(fetchImage(client, url, "c", "background0000aa")).rejects.toBe("Couldn't reach images.invalid");
    replies.download_image = () => downloaded;
    const j = job(situation());
    await runWriteJob(j, hooks);
    expect(fake.calls.filter((c) => c.name === "download_image").map((c) => c.args.jobId)).toEqual(["background0000aa", j.jobId]);
  });
});

describe("after a successful write", () => {
  const now = new Date("2026-12-19T05:06:07.089Z");
  const base = job(situation({ hostname: "falcon-07" }));
  it.each<[string, Partial<WriteJob>, string[], object]>([
    ["a pasted pre-auth key records the card it went to", { tailscale: { controlServer: "", authKey: "tskey-auth-1" } }, [],
      { authKeyWrittenTo: { hostname: "falcon-07", at: "2026-12-19T05:06:07.089Z" }, flashedHostnames: ["falcon-07"] }],
    ["an API key does not", { tailscale: { controlServer: "", authKey: "tskey-api-1" } }, [], { flashedHostnames: ["falcon-07"] }],
    ["a name already listed is not added twice", {}, ["falcon-07"], {}],
    ["an empty name leaves the list alone", { hostname: "" }, ["a"], {}],
  ])("%s", (_l, patch, list, expected) => {
    expect(settingsPatchAfterWrite({ ...base, ...patch }, { flashedHostnames: list }, now)).toEqual(expected);
  });

  it("the 201st name drops the oldest", () => {
    const list = Array.from({ length: 200 }, (_, i) => `d-${i}`);
    const out = settingsPatchAfterWrite(base, { flashedHostnames: list }, now).flashedHostnames!;
    expect(out.length).toBe(200);
    expect([out[0], out.at(-1)]).toEqual(["d-1", "falcon-07"]);
  });
});

describe("progress screens", () => {
  const dl = (total: number, percent = 40) => ({ downloaded_bytes: 400e6, total_bytes: total, percent, speed_bps: 12_340_000 });
  const fl = (phase: "decompressing" | "writing" | "verifying" | "customizing", total = 8e9) =>
    ({ phase, bytes_processed: 2e9, total_bytes: total, percent: 25, speed_bps: 0 });
  it.each<[string, WriteProgress, boolean, object]>([
    ["starting", { phase: "idle" }, false, { title: "Starting…", subtitle: "Preparing to flash your SD card.", stepLabel: null, determinate: false, detail: "", icon: "spin" }],
    ["starting a board", { phase: "idle" }, true, { subtitle: "Preparing to write the board." }],
    ["downloading, no payload", { phase: "downloading", progress: null }, false, { title: "Downloading image…", determinate: false, percent: 0, detail: "" }],
    ["downloading", { phase: "downloading", progress: dl(1e9) }, false, { determinate: true, percent: 40, detail: "400 MB / 1.0 GB · 12.3 MB/s", icon: "still" }],
    ["downloading, no total", { phase: "downloading", progress: dl(0) }, false, { determinate: false, detail: "12.3 MB/s", icon: "pulse" }],
    ["flashing, no payload", { phase: "flashing", progress: null }, false, { title: "Preparing…", subtitle: "Getting things ready.", stepLabel: "Write", determinate: false }],
    ["decompressing with a total, no speed: the amount unpacked", { phase: "flashing", progress: fl("decompressing") }, false, { title: "Preparing image…", stepLabel: "Prepare", determinate: false, detail: "2.0 GB unpacked" }],
    ["decompressing with a speed", { phase: "flashing", progress: { ...fl("decompressing"), speed_bps: 41_250_000 } }, false, { detail: "41.3 MB/s" }],
    ["decompressing, nothing unpacked yet", { phase: "flashing", progress: { ...fl("decompressing"), bytes_processed: 0 } }, false, { detail: "" }],
    ["writing a card", { phase: "flashing", progress: fl("writing") }, false, { title: "Writing to SD card…", subtitle: "Don't remove the SD card while writing.", determinate: true, detail: "2.0 GB / 8.0 GB" }],
    ["writing a board", { phase: "flashing", progress: fl("writing", 0) }, true, { title: "Writing to the board…", determinate: false, detail: "" }],
    ["verifying", { phase: "flashing", progress: fl("verifying") }, false, { title: "Verifying…", stepLabel: "Verify", determinate: true }],
    ["customizing", { phase: "flashing", progress: fl("customizing") }, false, { title: "Applying settings…", subtitle: "Writing your network and access settings to the card.", stepLabel: "Apply settings", determinate: false }],
  ])("%s", (_l, p, board, expected) => expect(progressScreen(p, board)).toMatchObject(expected));

  it.each([[100.4, 100], [37.5, 38], [37.49, 37], [0, 0], [null, 0], [Number.NaN, 0], [250, 100]])("percent %s shows %s", (p, shown) =>
    expect(percentShown(p)).toBe(shown));
  it.each([[0, ""], [-5, ""], [Infinity, ""], [1_250_000, "1.3 MB/s"]])("speed %s", (bps, text) => expect(speedText(bps)).toBe(text));

  it("payloads fill in only the phase that is current", () => {
    const flash = fl("writing");
    expect(withFlashPayload({ phase: "downloading", progress: null }, flash)).toEqual({ phase: "downloading", progress: null });
    expect(withDownloadPayload({ phase: "flashing", progress: null }, dl(1))).toEqual({ phase: "flashing", progress: null });
    expect(withDownloadPayload({ phase: "idle" }, dl(1))).toEqual({ phase: "idle" });
    expect(withFlashPayload({ phase: "flashing", progress: null }, flash)).toEqual({ phase: "flashing", progress: flash });
  });

  it.each<[string, FlashProgressPayload["phase"], number, boolean]>([
    ["the hand-over to the helper", "writing", 0, false],
    ["unpacking the image", "decompressing", 4_000_000, false],
    ["settings added to a board's image before its write", "customizing", 0, false],
    ["the write's first report", "writing", 1_048_576, true],
    ["the read-back", "verifying", 0, true],
  ])("%s touches the card: %s", (_l, phase, done, touched) =>
    expect(touchesCard({ phase, bytes_processed: done, total_bytes: 10_000_000, percent: 0, speed_bps: 0 })).toBe(touched));
});
