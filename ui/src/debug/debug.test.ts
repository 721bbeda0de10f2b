import { describe, expect, it } from "vitest";
import { defaultSettings } from "../settings/settings";
import { emptySituation } from "../rules/situation";
import { debugView, type DebugView } from "./debugView";
import { answerDebugRequest, handleDebugRequest, type DebugControls } from "./handleDebugRequest";

const view = (over: Partial<DebugView> = {}): DebugView => ({
  ...debugView({
    page: "storage",
    situation: {
      ...emptySituation({ ...defaultSettings, board: "rpi", wifiPassword: "hunter2hunter2", authKey: "tskey-auth-SECRET", devicePassword: "pw-SECRET-123" }),
      boards: [{ id: "rpi", name: "Raspberry Pi", maker: "Raspberry Pi", detail: "", builtinWifi: true, beta: false, tested: true }],
    },
    status: "Configure your device", progress: { phase: "idle" }, writing: false, written: false, error: null,
  }),
  boards: ["rpi", "rock-5b"], versions: ["0.3.10", "0.3.5"], disks: [{ path: "/dev/sdb", name: "sdb", size: 32e9 }], problems: [], canFlash: true,
  ...over,
});

function controls(v: DebugView = view()) {
  const log: unknown[][] = [];
  const rec = (name: string) => (...args: unknown[]) => void log.push([name, ...args]);
  const c: DebugControls = {
    view: v, consent: rec("consent"), goto: rec("goto"), board: rec("board"), version: rec("version"), disk: rec("disk"),
    text: rec("text"), toggle: rec("toggle"), sshMode: rec("sshMode"), flash: rec("flash"), cancel: rec("cancel"),
  };
  return { c, log };
}

describe("debug view", () => {
  it("keeps its keys in order and never holds a secret", () => {
    const v = view();
    expect(Object.keys(v)).toEqual([
      "page", "boards", "board", "sourceKind", "versions", "version", "hostname", "ssid", "noWifi", "wifiPasswordSet",
      "remoteAccess", "authKeySet", "sshMode", "devicePasswordSet", "encryption", "fightMode", "disks", "disk", "problems",
      "canFlash", "status", "progress", "writing", "written", "error",
    ]);
    expect([v.wifiPasswordSet, v.authKeySet, v.devicePasswordSet, v.remoteAccess, v.sshMode]).toEqual([true, true, true, true, "disabled"]);
    const text = JSON.stringify(handleDebugRequest({ action: "state" }, controls(v).c));
    for (const secret of ["hunter2", "SECRET"]) expect(text).not.toContain(secret);
  });
});

describe("debug actions", () => {
  const writing = view({ writing: true });
  const notReady = view({ canFlash: false, problems: ["Pick the operating system to write", "Insert an SD card"] });
  it.each<[string, unknown, DebugView, unknown, unknown[][]]>([
    ["state", { action: "state" }, view(), { ok: true, ...view() }, []],
    ["unknown action", { action: "reboot" }, view(), { ok: false, reason: "action must be one of: state, consent, goto, set, flash, cancel" }, []],
    ["no action", { share: true }, view(), { ok: false, reason: "action must be one of: state, consent, goto, set, flash, cancel" }, []],
    ["not an object", [1, 2], view(), { ok: false, reason: "action must be one of: state, consent, goto, set, flash, cancel" }, []],
    ["consent", { action: "consent", share: false }, view(), { ok: true }, [["consent", false]]],
    ["consent without a bool", { action: "consent", share: "yes" }, view(), { ok: false, reason: "consent needs share: true or false" }, []],
    ["goto write", { action: "goto", page: "write" }, view(), { ok: false, reason: "page must be one of: os, network, access, storage, devices, cloud" }, []],
    ["goto an unknown page while writing", { action: "goto", page: "x" }, writing, { ok: false, reason: "page must be one of: os, network, access, storage, devices, cloud" }, []],
    ["goto while writing", { action: "goto", page: "os" }, writing, { ok: false, reason: "A card is being written; cancel it first" }, []],
    ["goto a fleet view", { action: "goto", page: "cloud" }, view(), { ok: true }, [["goto", "cloud"]]],
    ["set nothing", { action: "set" }, view(), { ok: false, reason: "set needs at least one setting" }, []],
    ["set with several failing keys", { action: "set", board: "x", hostname: 5, ssid: "ok", noWifi: "no", sshMode: "root", disk: "/dev/sda", colour: 1 }, view(),
      { ok: false, reason: "board must be one of: rpi, rock-5b; hostname must be text; noWifi must be true or false; sshMode must be one of: key-only, password, disabled; disk must be one of the offered cards: /dev/sdb; unknown setting colour" }, []],
    ["a disk when none is offered", { action: "set", disk: "/dev/sdb" }, view({ disks: [] }), { ok: false, reason: "disk must be one of the offered cards: none" }, []],
    ["set applies in request order", { action: "set", version: "0.3.5", board: "rock-5b", authKey: "", fightMode: true, sshMode: "password", disk: "/dev/sdb" }, view(),
      { ok: true, applied: ["version", "board", "authKey", "fightMode", "sshMode", "disk"] },
      [["version", "0.3.5"], ["board", "rock-5b"], ["text", "authKey", ""], ["toggle", "fightMode", true], ["sshMode", "password"], ["disk", "/dev/sdb"]]],
    ["a version of the board shown before", { action: "set", board: "rock-5b", version: "0.4.0" }, view(), { ok: false, reason: "version must be one of: 0.3.10, 0.3.5" }, []],
    ["flash while not ready", { action: "flash" }, notReady, { ok: false, reason: "Not ready to write", problems: ["Pick the operating system to write", "Insert an SD card"] }, []],
    ["flash", { action: "flash" }, view(), { ok: true }, [["flash"]]],
    ["cancel while idle", { action: "cancel" }, view(), { ok: false, reason: "Nothing is being written" }, []],
    ["cancel while writing", { action: "cancel" }, writing, { ok: true }, [["cancel"]]],
  ])("%s", (_l, request, v, answer, effects) => {
    const { c, log } = controls(v);
    expect(handleDebugRequest(request, c)).toEqual(answer);
    expect(log).toEqual(effects);
  });

  it("a failing operation still answers, with its message", () => {
    const { c } = controls();
    c.flash = () => {
      throw new Error("boom");
    };
    expect(answerDebugRequest({ action: "flash" }, c)).toEqual({ ok: false, reason: "boom" });
  });
});
