// Finds the freshly written drone: the local probe loop (its .local name and the hotspot
// address, side by side) and the watch for a new peer on the tailnet.
import { useEffect, useRef, useState } from "react";
import { probeDevice, trackEvent } from "../channel";
import type { LocalTailscale } from "../channel/types";
import {
  ATTEMPTS_BEFORE_HOTSPOT_HINT, HOTSPOT_URL, PROBE_PAUSE_MS, foundByProbe, foundOnTailnet, newTailnetPeer, rememberedPeers,
  type FoundDevice,
} from "./finderLogic";

const answer = (url: string) => probeDevice(url).then((a) => (typeof a === "string" && a !== "" ? a : null), () => null);

export function useFoundDevice(hostname: string, fightMode: boolean, rejoins: boolean, status: LocalTailscale | undefined) {
  const [local, setLocal] = useState<FoundDevice | null>(null);
  const [unanswered, setUnanswered] = useState(0);

  // At most one attempt in flight; one that ends after the list went away changes nothing.
  useEffect(() => {
    if (fightMode) return;
    let gone = false;
    let timer: number | undefined;
    const attempt = () => {
      void Promise.all([answer(`http://${hostname}.local`), answer(HOTSPOT_URL)]).then(([lan, hotspot]) => {
        if (gone) return;
        const found = foundByProbe(lan, hotspot, hostname);
        if (found) {
          trackEvent("device_found", { via: found.via });
          setLocal(found);
          return;
        }
        setUnanswered((n) => n + 1);
        timer = window.setTimeout(attempt, PROBE_PAUSE_MS);
      });
    };
    attempt();
    return () => {
      gone = true;
      window.clearTimeout(timer);
    };
  }, [hostname, fightMode]);

  const remembered = useRef<Set<string> | null>(null);
  if (status && remembered.current === null) remembered.current = rememberedPeers(status, rejoins);
  const peer = status && remembered.current ? newTailnetPeer(status, remembered.current, hostname, rejoins) : null;
  const found = local ?? (peer ? foundOnTailnet(peer, hostname) : null);
  return { found, hotspotHint: !fightMode && unanswered >= ATTEMPTS_BEFORE_HOTSPOT_HINT };
}
