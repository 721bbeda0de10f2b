import { describe, expect, it } from "vitest";
import type { LocalTailscale, TailnetPeer } from "../channel/types";
import { FinderSession, type FinderDeps } from "./finderSession";
import { newTailnetPeer } from "./finderLogic";
import { RunScope } from "../write/runScope";

const peer = (hostName: string, online = true): TailnetPeer => ({
  hostName, dnsName: `${hostName}.fleet.ts.net`, os: "linux", online, ip: "100.64.0.9", sameTailnet: true,
});
const status = (peers: TailnetPeer[]): LocalTailscale => ({
  installed: true, running: true, name: "gs", tailnet: "t", magicDnsSuffix: "fleet.ts.net", controlUrl: null, selfHosted: false, peers,
});

// A clock and probes the test drives by hand.
function harness(answers: (url: string, attempt: number) => string | null = () => null) {
  let now = 1_000;
  const timers: Array<{ at: number; fn: () => void }> = [];
  const probed: string[] = [];
  const found: string[] = [];
  const deps: FinderDeps = {
    probe: (url) => {
      probed.push(url);
      return Promise.resolve(answers(url, Math.ceil(probed.length / 2)));
    },
    found: (f) => found.push(f.via),
    now: () => now,
    setTimeout: (fn, ms) => {
      const t = { at: now + ms, fn };
      timers.push(t);
      return t;
    },
    clearTimeout: (t) => {
      const i = timers.indexOf(t as (typeof timers)[number]);
      if (i >= 0) timers.splice(i, 1);
    },
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      await flush();
      timers.sort((a, b) => a.at - b.at);
      const next = timers[0];
      if (!next || next.at > end) break;
      timers.shift();
      now = next.at;
      next.fn();
    }
    now = end;
    await flush();
  };
  return { deps, probed, found, advance, pending: () => timers.length };
}

describe("finder session", () => {
  it("counts unanswered attempts 3 s apart and stops once the drone answers", async () => {
    const h = harness((url, attempt) => (attempt === 6 && url === "http://10.42.0.1" ? "10.42.0.1" : null));
    const s = new FinderSession("falcon-07", false, h.deps);
    await h.advance(0);
    expect(s.snapshot()).toEqual({ local: null, unanswered: 1 });
    await h.advance(2_999);
    expect(h.probed.length).toBe(2);
    await h.advance(1 + 4 * 3_000);
    expect(s.snapshot().unanswered).toBe(5);
    await h.advance(3_000);
    expect(s.snapshot().local?.via).toBe("hotspot");
    expect(h.found).toEqual(["hotspot"]);
    await h.advance(60_000);
    expect(h.probed.length).toBe(12);
    expect(new Set(h.probed)).toEqual(new Set(["http://falcon-07.local", "http://10.42.0.1"]));
  });

  it("makes no probe in fight mode, and none after the run is gone", async () => {
    const fight = harness();
    new FinderSession("falcon-07", true, fight.deps);
    await fight.advance(60_000);
    expect(fight.probed).toEqual([]);

    const h = harness();
    const scope = new RunScope();
    const s = scope.keep("finder", () => new FinderSession("falcon-07", false, h.deps), (x) => x.stop());
    await h.advance(3_000);
    const before = h.probed.length;
    scope.end();
    await h.advance(60_000);
    expect(h.probed.length).toBe(before);
    expect(h.pending()).toBe(0);
    expect(s.snapshot().unanswered).toBe(2);
  });

  it("keeps the tailnet baseline of the first status, so a drone that joins later is found", () => {
    const h = harness();
    const s = new FinderSession("falcon-07", true, h.deps);
    const first = status([peer("velmora-02")]);
    const later = status([peer("velmora-02"), peer("falcon-07")]);
    expect(newTailnetPeer(first, s.baseline(first, false), "falcon-07", false)).toBeNull();
    expect(newTailnetPeer(later, s.baseline(later, false), "falcon-07", false)?.hostName).toBe("falcon-07");
    expect(s.shownAt).toBe(1_000);
  });
});
