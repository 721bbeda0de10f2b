import { describe, expect, it } from "vitest";
import type { BackupSummary, LocalTailscale, TailnetPeer } from "../channel/types";
import { deviceLists, lastBackupOf, summaryText, trayWord } from "./deviceLists";

const peer = (hostName: string, os: string, online: boolean): TailnetPeer => ({
  hostName, dnsName: `${hostName}.fleet.ts.net`, os, online, ip: "100.64.0.9", sameTailnet: true,
});
const status = (peers: TailnetPeer[]): LocalTailscale => ({
  installed: true, running: true, name: "gs", tailnet: "t", magicDnsSuffix: "fleet.ts.net", controlUrl: null, selfHosted: false, peers,
});

describe("device lists", () => {
  const peers = [
    peer("velmora-01", "linux", true), peer("phone", "iOS", true), peer("velmora-02", "Linux", true),
    peer("old-1", "linux", false), peer("old-2", "linux", false), peer("laptop", "windows", false),
  ];
  it("keeps online Linux peers in the status's order and counts the rest", () => {
    const l = deviceLists(status(peers), ["http://velmora-02.fleet.ts.net", "http://elsewhere"]);
    expect(l.candidates.map((p) => p.hostName)).toEqual(["velmora-01", "velmora-02"]);
    expect(l.answering.map((p) => p.hostName)).toEqual(["velmora-02"]);
    expect([l.silent, l.offline]).toEqual([1, 2]);
  });
  it("has no candidates with only phones and other machines online", () =>
    expect(deviceLists(status([peer("phone", "android", true), peer("mac", "macOS", true)]), null).candidates).toEqual([]));
  it("answers nothing before a status or a probe", () => {
    expect(deviceLists(undefined, null)).toEqual({ candidates: [], answering: [], silent: 0, offline: 0 });
    expect(deviceLists(status(peers), null).silent).toBe(2);
  });
});

describe("summary", () => {
  it.each<[number, number, string | null]>([
    [1, 2, "1 online machine did not answer as an Velmora device · 2 offline."],
    [3, 0, "3 online machines did not answer as an Velmora device."],
    [0, 1, "1 offline."],
    [0, 0, null],
  ])("%i silent, %i offline", (silent, offline, text) => expect(summaryText({ silent, offline })).toBe(text));
});

describe("last backup of a drone", () => {
  const b = (id: string, hostname: string): BackupSummary => ({ id, hostname, created: "2026-12-01T00:00:00Z", card: null });
  const list = [b("new", "Velmora-01"), b("other", "falcon"), b("old", "velmora-01")];
  it("takes the first (newest) whose name matches ignoring case", () => expect(lastBackupOf("velmora-01", list)?.id).toBe("new"));
  it("finds none for an unknown drone", () => expect(lastBackupOf("velmora-09", list)).toBeNull());
});

it.each([
  ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit", "menu bar"],
  ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit", "system tray"],
])("tray word for %s", (ua, word) => expect(trayWord(ua)).toBe(word));
