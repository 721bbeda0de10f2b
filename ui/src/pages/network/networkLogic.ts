// Pure parts of the Network page: the SSID list and its filter, and the taken-name check.
import type { TailnetPeer } from "../../channel/types";

export function ssidEntries(nearby: readonly string[], known: readonly string[]): string[] {
  const out = [...nearby];
  for (const k of known) if (!nearby.includes(k)) out.push(k);
  return out;
}

export function filterSsids(entries: readonly string[], typed: string): string[] {
  if (entries.includes(typed)) return [...entries];
  const needle = typed.trim().toLowerCase();
  return entries.filter((e) => e.toLowerCase().includes(needle));
}

export function hostnameTaken(z: string, peers: readonly TailnetPeer[], restoringSameAs: string | null): boolean {
  const name = z.toLowerCase();
  if (restoringSameAs !== null && restoringSameAs.toLowerCase() === name) return false;
  return peers.some((p) => p.sameTailnet && p.hostName.toLowerCase() === name);
}
