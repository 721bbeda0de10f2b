import { beforeEach, describe, expect, it } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import type { CloudCard } from "../channel/types";
import { cardLine, cardState } from "./cards";
import { CLOUD_ACCOUNT_KEY, resetSignIn, signIn, signInState } from "./signIn";
import { isWebLink } from "./webLink";

const card = (over: Partial<CloudCard>): CloudCard => ({
  id: "c1", label: "velmora-01", createdAt: "2026-12-01T10:00:00Z", lostAt: null, lastUnlockAt: null, lastUnlockIp: null, ...over,
});

describe("card rows", () => {
  const t = (s: string) => `<${s}>`;
  it.each<[string, Partial<CloudCard>, string, string]>([
    ["lost wins over unlock times", { lostAt: "L", lastUnlockAt: "U", lastUnlockIp: "1.2.3.4" }, "lost", "Marked lost <L> — it can no longer unlock"],
    ["unlocked from an address", { lastUnlockAt: "U", lastUnlockIp: "203.0.113.9" }, "unlocked", "Last unlocked <U> from 203.0.113.9"],
    ["unlocked without an address", { lastUnlockAt: "U", lastUnlockIp: null }, "unlocked", "Last unlocked <U>"],
    ["unlocked with an empty address", { lastUnlockAt: "U", lastUnlockIp: "" }, "unlocked", "Last unlocked <U>"],
    ["never unlocked", {}, "never-unlocked", "Flashed <2026-12-01T10:00:00Z> — not unlocked yet"],
  ])("%s", (_, over, state, line) => {
    expect(cardState(card(over))).toBe(state);
    expect(cardLine(card(over), t)).toBe(line);
  });
});

describe("sign-in links", () => {
  it.each<[unknown, boolean]>([
    ["https://login.velmora.invalid/s/tok", true],
    ["http://127.0.0.1:8080/s", true],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["velmora://x", false],
    ["not a url", false],
    [null, false],
  ])("%j opens: %j", (link, opens) => expect(isWebLink(link)).toBe(opens));
});

describe("the sign-in loop", () => {
  let fake: FakeBridge;
  let sleeps: number[];
  const timing = { pollMs: 2000, sleep: async (ms: number) => void sleeps.push(ms) };
  beforeEach(() => {
    resetSignIn();
    sleeps = [];
  });

  it("starts, opens the link, polls every 2 s until signed in and writes the account", async () => {
    let polls = 0;
    fake = installFakeBridge((name) => {
      if (name === "cloud_sign_in_start") return { token: "tok", authUrl: "https://login.velmora.invalid/s/tok" };
      if (name === "cloud_sign_in_poll") return ++polls < 3 ? { status: "pending" } : { status: "signedIn", email: "op@fleet.example" };
      return null;
    });
    const client = new QueryClient();
    let called = 0;
    await signIn(client, { onSignedIn: () => called++, timing });
    expect(fake.calls.map((c) => c.name)).toEqual(["cloud_sign_in_start", "opener.open_url", "cloud_sign_in_poll", "cloud_sign_in_poll", "cloud_sign_in_poll"]);
    expect(fake.calls[1]!.args).toEqual({ url: "https://login.velmora.invalid/s/tok" });
    expect(fake.calls[2]!.args).toEqual({ token: "tok" });
    expect(sleeps).toEqual([2000, 2000]);
    expect(client.getQueryData(CLOUD_ACCOUNT_KEY)).toBe("op@fleet.example");
    expect(called).toBe(1);
    expect(signInState()).toEqual({ running: false, error: null, place: null });
  });

  it.each<[string, (name: string) => unknown, string]>([
    ["an expired sign-in", (n) => {
      if (n === "cloud_sign_in_start") return { token: "t", authUrl: "https://l.invalid/" };
      if (n === "cloud_sign_in_poll") throw "The sign-in expired. Start it again.";
      return null;
    }, "The sign-in expired. Start it again."],
    ["a failure with an empty text", (n) => {
      if (n === "cloud_sign_in_start") throw "";
      return null;
    }, ""],
    ["a failed start without text", (n) => {
      if (n === "cloud_sign_in_start") throw { odd: true };
      return null;
    }, "Something went wrong."],
    ["a link that is not a web address", (n) => (n === "cloud_sign_in_start" ? { token: "t", authUrl: "file:///etc/shadow" } : null),
      "Velmora Cloud sent a sign-in link that isn't a web address."],
  ])("%s ends the sign-in with its text", async (_, answer, text) => {
    fake = installFakeBridge(answer);
    const client = new QueryClient();
    let called = 0;
    await signIn(client, { place: "cloud", onSignedIn: () => called++, timing });
    expect(signInState()).toEqual({ running: false, error: text, place: "cloud" });
    expect(called).toBe(0);
    expect(client.getQueryData(CLOUD_ACCOUNT_KEY)).toBeUndefined();
    if (text.includes("web address")) expect(fake.calls.map((c) => c.name)).toEqual(["cloud_sign_in_start"]);
  });
});
