import { describe, expect, it } from "vitest";
import type { Board, LocalTailscale, TailnetPeer } from "../channel/types";
import {
  deviceAppUrl, foundByProbe, foundOnTailnet, localTailscaleHint, lookingHints, newTailnetPeer, notShowingUpTips, rememberedPeers,
  type FinderInputs,
} from "./finderLogic";

const peer = (hostName: string, online = true, dnsName = `${hostName}.fleet.ts.net.`): TailnetPeer => ({
  hostName, dnsName, os: "linux", online, ip: "100.64.0.9", sameTailnet: true,
});
const status = (peers: TailnetPeer[], extra: Partial<LocalTailscale> = {}): LocalTailscale => ({
  installed: true, running: true, name: "gs", tailnet: "t", magicDnsSuffix: "fleet.ts.net", controlUrl: null, selfHosted: false, peers, ...extra,
});
const inputs = (over: Partial<FinderInputs> = {}): FinderInputs => ({
  hostname: "falcon-07", board: false, remoteEnrolled: false, fightMode: false, noWifi: false, restore: null, knownBoard: null, ...over,
});
const rock: Board = { id: "rock-5b", name: "Radxa ROCK 5B", maker: "Radxa", detail: "RK3588", builtinWifi: false, beta: false, tested: true };

describe("finder", () => {
  it.each([
    ["http://10.42.0.1", "/setup", "http://10.42.0.1/fly/#device=%2Fsetup"],
    ["http://falcon.fleet.ts.net//", "/settings/device", "http://falcon.fleet.ts.net/fly/#device=%2Fsettings%2Fdevice"],
  ])("device page of %s %s", (base, page, url) => expect(deviceAppUrl(base, page)).toBe(url));

  it("prefers the .local answer when both answer", () => {
    expect(foundByProbe("192.168.1.40", "10.42.0.1", "falcon-07")).toEqual({
      url: "http://192.168.1.40", address: "192.168.1.40", via: "lan", note: "Also answers as falcon-07.local.",
    });
    expect(foundByProbe(null, "10.42.0.1", "falcon-07")?.via).toBe("hotspot");
    expect(foundByProbe(null, "10.42.0.1", "falcon-07")?.url).toBe("http://10.42.0.1");
    expect(foundByProbe(null, null, "falcon-07")).toBeNull();
  });

  it("takes only a peer that was not on the tailnet when the screen appeared", () => {
    const first = status([peer("falcon-07"), peer("hawk")]);
    const remembered = rememberedPeers(first, false);
    expect(newTailnetPeer(first, remembered, "falcon-07", false)).toBeNull();
    const later = status([peer("falcon-07"), peer("Falcon-07-1", true, "falcon-07-1.fleet.ts.net.")]);
    const p = newTailnetPeer(later, remembered, "falcon-07", false)!;
    expect(foundOnTailnet(p, "falcon-07")).toEqual({
      url: "http://falcon-07-1.fleet.ts.net", address: "falcon-07-1.fleet.ts.net", via: "tailnet",
      note: "On your private network as Falcon-07-1 — falcon-07 was taken.",
    });
    expect(foundOnTailnet(peer("FALCON-07"), "falcon-07").note).toBe("On your private network, so you can reach it from anywhere.");
  });

  it("for a rejoining card, the old node that was offline counts once it comes online", () => {
    const first = status([peer("falcon-07", false)]);
    const remembered = rememberedPeers(first, true);
    expect(newTailnetPeer(first, remembered, "falcon-07", true)).toBeNull();
    expect(newTailnetPeer(status([peer("falcon-07", true)]), remembered, "falcon-07", true)?.hostName).toBe("falcon-07");
  });

  it.each<[string, Partial<FinderInputs>, string[]]>([
    ["a plain card", {}, ["The first start takes a few minutes and it restarts once — don't unplug it. Keep this computer on the same network."]],
    ["on the tailnet", { remoteEnrolled: true }, ["The first start takes a few minutes and it restarts once — don't unplug it. It shows up here from this network or your private one."]],
    ["a rejoining restore", { restore: { host: "falcon-01", rejoins: true } },
      ["The first start takes a few minutes and it restarts twice, the second time to restore falcon-01's settings — don't unplug it. It rejoins your private network as falcon-01, with the identity from the backup."]],
    ["fight mode with a restore", { fightMode: true, restore: { host: "falcon-01", rejoins: false } }, [
      "This card is restoring falcon-01's settings, so it restarts once more on first boot — allow a few extra minutes.",
      "Fight mode turns off its hotspot and blocks every other network, so it only shows up once it joins your private network.",
    ]],
  ])("hints for %s", (_l, over, hints) => expect(lookingHints(inputs(over))).toEqual(hints));

  it("not-showing-up tips apply only where they fit", () => {
    expect(notShowingUpTips(inputs({ fightMode: true, knownBoard: rock }))).toEqual([
      { text: "The pre-auth key was probably expired or already used on another card. Make a fresh key and write the card again." },
      { text: "Radxa ROCK 5B has no built-in WiFi. Plug in a USB WiFi adapter or an Ethernet cable, then power it on again." },
      { text: "This card holds the Radxa ROCK 5B image. It won't start on a different board." },
      { link: "board-notes" },
    ]);
    expect(notShowingUpTips(inputs({ knownBoard: rock, noWifi: true, board: true }))).toEqual([{ link: "board-notes" }]);
    expect(notShowingUpTips(inputs())).toEqual([]);
  });

  it.each<[string, LocalTailscale | undefined, string | null, unknown]>([
    ["not known yet", undefined, null, null],
    ["not installed", status([], { installed: false, running: false }), null, "install"],
    ["not signed in", status([], { running: false }), null, "signIn"],
    ["another tailnet", status([]), "falcon-07.other.ts.net", { otherTailnet: "fleet.ts.net" }],
    ["the same tailnet", status([]), "falcon-07.fleet.ts.net", null],
  ])("this computer's Tailscale: %s", (_l, local, name, hint) => expect(localTailscaleHint(local, name)).toEqual(hint));
});
