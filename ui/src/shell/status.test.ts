import { describe, expect, it } from "vitest";
import { statusLine, stepUsable, updatePercent } from "./status";
import { STEPS, stepNumber, type SetupStep } from "../rules/steps";
import type { WriteRun } from "./appContext";

const run = (state: WriteRun["state"], targetDisk: string | null = "/dev/sdb", cancelRequested = false): WriteRun => ({
  state, targetDisk, cancelRequested,
});

describe("status line", () => {
  it.each<[string, WriteRun, SetupStep, number, string]>([
    ["writing", run("pending"), "write", 0, "Writing in progress"],
    ["card written", run("succeeded"), "write", 0, "Card written"],
    ["board written", run("succeeded", "usb:rk3588"), "write", 0, "Board written"],
    ["stopped", run("failed", "/dev/sdb", true), "write", 0, "Write stopped"],
    ["failed", run("failed"), "write", 0, "Write failed"],
    ["ready only on storage", run("idle"), "storage", 0, "Ready to write"],
    ["storage with problems", run("idle"), "storage", 2, "Configure your device"],
    ["complete settings on an earlier step", run("idle"), "access", 0, "Configure your device"],
  ])("%s", (_l, r, step, n, text) => expect(statusLine(r, step, n)).toBe(text));
});

describe("step buttons", () => {
  const usable = (current: SetupStep, fleet: boolean, writing = false) =>
    STEPS.filter((s) => stepUsable(s, current, fleet, writing, (x) => stepNumber[x]));
  it.each<[SetupStep, boolean, boolean, SetupStep[]]>([
    ["access", false, false, ["os", "network"]],
    ["access", true, false, ["os", "network", "access"]],
    ["os", false, false, []],
    ["storage", false, true, []],
  ])("current %s, fleet open %s, writing %s", (c, f, w, expected) => expect(usable(c, f, w)).toEqual(expected));
});

describe("update percentage", () => {
  it.each<[number, number | null, number | null]>([
    [0, null, null], [5, 0, null], [1, 200, 1], [1, 3, 33], [1, 2, 50], [199, 200, 100], [300, 200, 100], [5, 1000, 1],
  ])("%i of %s", (r, s, p) => expect(updatePercent(r, s)).toBe(p));
});
