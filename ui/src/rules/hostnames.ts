// Fleet host names: the default name of a new card and the name that follows a written one.
import type { TailnetPeer } from "../channel/types";

export function hostnamesInUse(peers: readonly TailnetPeer[], flashed: readonly string[]): string[] {
  return [...peers.map((p) => p.hostName), ...flashed];
}

const normalise = (names: readonly string[]) => new Set(names.map((n) => n.trim().toLowerCase()));

export function defaultHostname(used: readonly string[]): string {
  const taken = normalise(used);
  for (let n = 1; n <= 999; n++) {
    const candidate = `velmora-${String(n).padStart(2, "0")}`;
    if (!taken.has(candidate)) return candidate;
  }
  return "velmora-01";
}

export const isDefaultShapedHostname = (name: string): boolean => /^velmora-\d{2,}$/.test(name);

export function nextHostname(name: string): string {
  const n = name.trim();
  if (n === "") return defaultHostname([]);
  const m = /^(.*?)(\d+)$/.exec(n);
  if (!m) return `${n}-02`;
  const digits = m[2]!;
  return m[1]! + (BigInt(digits) + 1n).toString().padStart(digits.length, "0");
}

// Bounded on purpose: after 50 steps the candidate is returned whether or not it is free.
export function nextFreeHostname(name: string, used: readonly string[]): string {
  const taken = normalise(used);
  let candidate = nextHostname(name);
  for (let i = 0; i < 50; i++) {
    if (taken.has(candidate.toLowerCase())) candidate = nextHostname(candidate);
  }
  return candidate;
}
