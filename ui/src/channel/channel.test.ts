import { beforeEach, describe, expect, it } from "vitest";
import * as ch from "./index";
import { HOLD, installFakeBridge, type FakeBridge } from "../testing/fakeBridge";

const flush = () => new Promise((r) => setTimeout(r, 0));

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
});

describe("command wrappers send the backend's names and argument shapes", () => {
  const flashArgs = {
    jobId: "00ff00ff00ff00ff", imagePath: "/tmp/a.img", targetDisk: "/dev/sdb", wifi: null, hostname: null,
    tailscale: null, access: null, encryption: null, fightMode: false, restore: null, cloudEnroll: null,
    initFormat: "cloud-init" as const,
  };
  const rows: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ["no-argument command gets an empty object", () => ch.listBoards(), "list_boards", {}],
    ["releases always ask with channel null", () => ch.listReleases("rpi"), "list_releases", { channel: null, board: "rpi" }],
    ["settings read", () => ch.readSettings(), "read_settings", {}],
    ["settings patch is wrapped, not spread", () => ch.updateSettings({ ssid: "x" }), "update_settings", { patch: { ssid: "x" } }],
    ["download", () => ch.downloadImage("j", "https://d/i.xz", "https://d/i.sha256"), "download_image",
      { jobId: "j", downloadUrl: "https://d/i.xz", checksumUrl: "https://d/i.sha256" }],
    ["prepare image", () => ch.prepareImage("/c/i.img.xz"), "prepare_image", { imagePath: "/c/i.img.xz" }],
    ["flash keeps unset parts as null", () => ch.flashImage(flashArgs), "flash_image", flashArgs],
    ["mint key", () => ch.mintAuthKey("", "tskey-api-x", ""), "mint_auth_key", { controlServer: "", apiKey: "tskey-api-x", user: "" }],
    ["recovery file", () => ch.saveRecoveryFile("a-recovery-key.txt", "k\n"), "save_recovery_file", { defaultName: "a-recovery-key.txt", contents: "k\n" }],
    ["wifi test", () => ch.testWifi("Hangar", "pw pw pw"), "test_wifi", { ssid: "Hangar", password: "pw pw pw" }],
    ["probe list", () => ch.probeDevices(["http://a"]), "probe_devices", { urls: ["http://a"] }],
    ["debug reply", () => ch.debugReply(7, { ok: true }), "debug_reply", { id: 7, result: { ok: true } }],
    ["telemetry with no props sends an empty object", async () => ch.trackEvent("app_start"), "track", { event: "app_start", props: {} }],
  ];
  it.each(rows)("%s", async (_label, run, name, args) => {
    await run();
    const last = fake.calls.at(-1)!;
    expect(last.name).toBe(name);
    expect(last.args).toStrictEqual(args);
    expect(Object.keys(last.args)).toEqual(Object.keys(args));
  });
});

describe("failures", () => {
  it("reach the caller as the backend's exact text", async () => {
    fake.answer = () => {
      throw "Couldn't reach falcon-01 — check the drone is powered on and on your tailnet";
    };
    await expect(ch.backupDevice("http://falcon-01")).rejects.toBe(
      "Couldn't reach falcon-01 — check the drone is powered on and on your tailnet",
    );
  });

  it("of track, allow_wifi_names and cancel_flash are swallowed", async () => {
    fake.answer = () => {
      throw "boom";
    };
    expect(() => ch.trackEvent("step_view", { step: "image" })).not.toThrow();
    await expect(ch.allowWifiNames()).resolves.toBeNull();
    await expect(ch.cancelFlash()).resolves.toBeNull();
    await flush();
  });

  it.each([
    ["backend text", "Failed to open image: gone", "Failed to open image: gone"],
    ["empty backend text stays empty", "", ""],
    ["our own error object", new Error("Bad local state"), "Bad local state"],
    ["plain object", { message: "not ours" }, "Flashing failed."],
    ["undefined", undefined, "Flashing failed."],
    ["number", 42, "Flashing failed."],
  ])("errorText: %s", (_l, failure, shown) => {
    expect(ch.errorText(failure, "Flashing failed.")).toBe(shown);
  });
});

describe("event subscriptions", () => {
  it("deliver payloads and end with unlisten of the listener id", async () => {
    fake.answer = (name) => (name === "event.listen" ? 41 : null);
    const seen: unknown[] = [];
    const end = ch.subscribe("flasher:flash-progress", (p) => seen.push(p));
    await flush();
    const listen = fake.calls.find((c) => c.name === "event.listen")!;
    expect(listen.args).toMatchObject({ event: "flasher:flash-progress", target: "any" });
    const handler = listen.args.handler as number;
    fake.deliver(handler, { event: "flasher:flash-progress", id: 41, payload: { percent: 1 } });
    fake.deliver(handler, { event: "flasher:flash-progress", id: 41, payload: { percent: 2 } });
    end();
    fake.deliver(handler, { payload: { percent: 3 } });
    expect(seen).toEqual([{ percent: 1 }, { percent: 2 }]);
    expect(fake.calls.at(-1)).toEqual({ name: "event.unlisten", args: { event: "flasher:flash-progress", eventId: 41 } });
    expect(fake.callbacks.has(handler)).toBe(false);
  });

  it("ended while listen is still pending are unlistened once it answers", async () => {
    fake.answer = (name) => (name === "event.listen" ? HOLD : null);
    const seen: unknown[] = [];
    const end = ch.subscribe("debug://request", (p) => seen.push(p));
    end();
    await flush();
    expect(fake.calls.some((c) => c.name === "event.unlisten")).toBe(false);
    fake.pending.get("event.listen")![0]!.resolve(9);
    await flush();
    expect(fake.calls.filter((c) => c.name === "event.unlisten")).toEqual([
      { name: "event.unlisten", args: { event: "debug://request", eventId: 9 } },
    ]);
    expect(seen).toEqual([]);
  });

  it("that the window layer refuses leave no handler behind", async () => {
    fake.answer = (name) => {
      if (name === "event.listen") throw "event.listen needs an event name and a handler id";
      return null;
    };
    const end = ch.subscribe("flasher:backups-changed", () => undefined);
    await flush();
    expect(fake.callbacks.size).toBe(0);
    end();
    expect(fake.calls.some((c) => c.name === "event.unlisten")).toBe(false);
  });

  it("subscribeAll covers the four events and ends them all", async () => {
    let id = 100;
    fake.answer = (name) => (name === "event.listen" ? id++ : null);
    const end = ch.subscribeAll({
      downloadProgress: () => undefined, flashProgress: () => undefined,
      backupsChanged: () => undefined, debugRequest: () => undefined,
    });
    await flush();
    expect(fake.calls.map((c) => c.args.event)).toEqual([
      "flasher:download-progress", "flasher:flash-progress", "flasher:backups-changed", "debug://request",
    ]);
    end();
    expect(fake.calls.filter((c) => c.name === "event.unlisten").map((c) => c.args.eventId)).toEqual([100, 101, 102, 103]);
  });
});

describe("framework calls", () => {
  it("image dialog asks for one file with the Image filter; cancel answers null", async () => {
    fake.answer = () => null;
    await expect(ch.pickImageFile()).resolves.toBeNull();
    expect(fake.calls[0]).toEqual({
      name: "dialog.open",
      args: { multiple: false, directory: false, filters: [{ name: "Image", extensions: ["img", "xz", "gz"] }] },
    });
  });

  it("public key dialog reads the chosen file, and does nothing more on cancel", async () => {
    fake.answer = (name) => (name === "dialog.open" ? "/home/op/.ssh/id_ed25519.pub" : "ssh-ed25519 AAAA op@host");
    await expect(ch.pickPublicKeyFile()).resolves.toBe("ssh-ed25519 AAAA op@host");
    expect(fake.calls[1]).toEqual({ name: "read_public_key", args: { path: "/home/op/.ssh/id_ed25519.pub" } });
    fake.calls = [];
    fake.answer = () => null;
    await expect(ch.pickPublicKeyFile()).resolves.toBeNull();
    expect(fake.calls.map((c) => c.name)).toEqual(["dialog.open"]);
  });

  it.each([
    ["throws", () => { throw "offline"; }, null],
    ["answers null", () => null, null],
    ["answers junk", () => 5, null],
    ["offers an update", () => ({ version: "0.4.0", rid: 3 }), { version: "0.4.0", rid: 3 }],
  ])("update check that %s", async (_l, answer, expected) => {
    fake.answer = answer as FakeBridge["answer"];
    await expect(ch.checkForUpdate()).resolves.toEqual(expected);
  });

  it("install relays progress in order, then restarts; a failed install does not restart", async () => {
    fake.answer = (name, args) => {
      if (name === "updater.download_and_install") {
        const ch = args.onEvent as number;
        fake.deliver(ch, { event: "Started", data: { contentLength: 10 } });
        fake.deliver(ch, { event: "Progress", data: { chunkLength: 4 } });
        fake.deliver(ch, { event: "Finished" });
      }
      return null;
    };
    const seen: unknown[] = [];
    await ch.installUpdate({ version: "0.4.0", rid: 3 }, (m) => seen.push(m.event));
    expect(seen).toEqual(["Started", "Progress", "Finished"]);
    expect(fake.calls.map((c) => c.name)).toEqual(["updater.download_and_install", "process.restart"]);
    expect(fake.calls[0]!.args.rid).toBe(3);

    fake.calls = [];
    fake.answer = (name) => {
      if (name === "updater.download_and_install") throw "signature mismatch";
      return null;
    };
    await expect(ch.installUpdate({ version: "0.4.0", rid: 3 }, () => undefined)).rejects.toBe("signature mismatch");
    expect(fake.calls.map((c) => c.name)).toEqual(["updater.download_and_install"]);
  });
});
