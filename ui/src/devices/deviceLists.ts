// What the Devices page derives from the local Tailscale status, the probe answer and the saved
// backups. Pure, so that the counts can be checked without a browser.
import type { BackupSummary, LocalTailscale, TailnetPeer } from "../channel/types";

export const TAILSCALE_REFRESH_MS = 5_000;
export const PROBE_FRESH_MS = 30_000;

const isLinux = (p: TailnetPeer) => typeof p.os === "string" && p.os.toLowerCase() === "linux";
export const deviceUrl = (p: TailnetPeer) => `http://${p.dnsName}`;

export interface DeviceLists {
  candidates: TailnetPeer[];
  answering: TailnetPeer[];
  silent: number;
  offline: number;
}

// `answered` is the probe's list of URLs that answered, or null while there is none.
export function deviceLists(status: LocalTailscale | undefined, answered: readonly string[] | null): DeviceLists {
  const peers = Array.isArray(status?.peers) ? status.peers : [];
  const candidates = peers.filter((p) => p.online && isLinux(p));
  const heard = new Set(answered ?? []);
  const answering = candidates.filter((p) => heard.has(deviceUrl(p)));
  return {
    candidates,
    answering,
    silent: candidates.length - answering.length,
    offline: peers.filter((p) => !p.online && isLinux(p)).length,
  };
}

export function summaryText({ silent, offline }: Pick<DeviceLists, "silent" | "offline">): string | null {
  const parts: string[] = [];
  if (silent > 0) parts.push(`${silent} online ${silent === 1 ? "machine" : "machines"} did not answer as an Velmora device`);
  if (offline > 0) parts.push(`${offline} offline`);
  return parts.length === 0 ? null : `${parts.join(" · ")}.`;
}

// The newest saved backup of a drone (the list is newest first), its host name compared
// without regard to letter case.
export function lastBackupOf(hostName: string, backups: readonly BackupSummary[]): BackupSummary | null {
  const name = hostName.toLowerCase();
  return backups.find((b) => typeof b.hostname === "string" && b.hostname.toLowerCase() === name) ?? null;
}

export const trayWord = (userAgent: string) => (userAgent.includes("Mac") ? "menu bar" : "system tray");
