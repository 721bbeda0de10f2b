// The pure parts of the finder after a write: where the drone was found, the device
// application's addresses and the texts that depend on how the card was set up.
import type { Board, LocalTailscale, TailnetPeer } from "../channel/types";

export const PROBE_PAUSE_MS = 3000;
export const ATTEMPTS_BEFORE_HOTSPOT_HINT = 5;
export const HOTSPOT_URL = "http://10.42.0.1";
export const TAILSCALE_POLL_MS = 3000;
export const notShowingUpMinutes = (restoring: boolean) => (restoring ? 15 : 10);

export type Via = "lan" | "hotspot" | "tailnet";

export interface FoundDevice {
  url: string;
  address: string;
  via: Via;
  note: string;
}

export interface RestoreInfo {
  host: string;
  rejoins: boolean;
}

export interface FinderInputs {
  hostname: string;
  board: boolean;
  remoteEnrolled: boolean;
  fightMode: boolean;
  noWifi: boolean;
  restore: RestoreInfo | null;
  knownBoard: Board | null;
}

// Always opened in the system browser.
export function deviceAppUrl(base: string, page: string): string {
  return `${base.replace(/\/+$/, "")}/fly/#device=${encodeURIComponent(page)}`;
}

// One probe attempt's outcome: the .local answer takes precedence when both answered.
export function foundByProbe(local: string | null, hotspot: string | null, hostname: string): FoundDevice | null {
  if (local)
    return { url: `http://${local}`, address: local, via: "lan", note: `Also answers as ${hostname}.local.` };
  if (hotspot)
    return {
      url: HOTSPOT_URL, address: hotspot, via: "hotspot",
      note: "You're on its hotspot, so it has no internet yet. Setup starts by joining it to your WiFi.",
    };
  return null;
}

// The peers already there when the Written screen appeared are never the new drone; for a
// rejoining card only the online ones count as already there.
export function rememberedPeers(status: LocalTailscale, rejoins: boolean): Set<string> {
  return new Set(status.peers.filter((p) => !rejoins || p.online).map((p) => p.dnsName));
}

export function newTailnetPeer(status: LocalTailscale, remembered: Set<string>, hostname: string, rejoins: boolean): TailnetPeer | null {
  const want = hostname.toLowerCase();
  return (
    status.peers.find(
      (p) => !remembered.has(p.dnsName) && p.hostName.toLowerCase().startsWith(want) && (!rejoins || p.online),
    ) ?? null
  );
}

export function foundOnTailnet(peer: TailnetPeer, hostname: string): FoundDevice {
  const name = peer.dnsName.replace(/\.$/, "");
  return {
    url: `http://${name}`, address: name, via: "tailnet",
    note:
      peer.hostName.toLowerCase() === hostname.toLowerCase()
        ? "On your private network, so you can reach it from anywhere."
        : `On your private network as ${peer.hostName} — ${hostname} was taken.`,
  };
}

// The body of the "looking" step, before the hotspot hint.
export function lookingHints(i: FinderInputs): string[] {
  const host = i.restore?.host ?? "";
  if (i.fightMode) {
    const out: string[] = [];
    if (i.restore) out.push(`This card is restoring ${host}'s settings, so it restarts once more on first boot — allow a few extra minutes.`);
    out.push(
      `Fight mode turns off its hotspot and blocks every other network, so it only shows up once it ${
        i.restore?.rejoins ? `rejoins your private network as ${host}.` : "joins your private network."
      }`,
    );
    return out;
  }
  const first = i.restore
    ? `The first start takes a few minutes and it restarts twice, the second time to restore ${host}'s settings — don't unplug it.`
    : "The first start takes a few minutes and it restarts once — don't unplug it.";
  const second = i.restore?.rejoins
    ? `It rejoins your private network as ${host}, with the identity from the backup.`
    : i.remoteEnrolled
      ? "It shows up here from this network or your private one."
      : "Keep this computer on the same network.";
  return [`${first} ${second}`];
}

export type Tip = { text: string } | { link: "board-notes" };

export function notShowingUpTips(i: FinderInputs): Tip[] {
  const tips: Tip[] = [];
  const host = i.restore?.host ?? "";
  if (i.fightMode)
    tips.push({
      text: i.restore?.rejoins
        ? `Check it has power and is in range of its WiFi — it rejoins as ${host} with the identity from the backup.`
        : "The pre-auth key was probably expired or already used on another card. Make a fresh key and write the card again.",
    });
  const b = i.knownBoard;
  if (b && !b.builtinWifi && !i.noWifi)
    tips.push({ text: `${b.name} has no built-in WiFi. Plug in a USB WiFi adapter or an Ethernet cable, then power it on again.` });
  if (b && !i.board) tips.push({ text: `This card holds the ${b.name} image. It won't start on a different board.` });
  if (b) tips.push({ link: "board-notes" });
  return tips;
}

export const withoutScheme = (url: string) => url.replace(/^https?:\/\//, "");

// The line under the Tailscale panel about this computer's own client.
export function localTailscaleHint(local: LocalTailscale | undefined, droneName: string | null): "install" | "signIn" | { otherTailnet: string } | null {
  if (!local) return null;
  if (!local.installed) return "install";
  if (!local.running) return "signIn";
  const suffix = local.magicDnsSuffix ?? "";
  if (droneName && suffix !== "" && !droneName.endsWith(`.${suffix}`)) return { otherTailnet: suffix };
  return null;
}
