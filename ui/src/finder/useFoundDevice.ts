// Finds the freshly written drone: the local probe loop (its .local name and the hotspot
// address, side by side) and the watch for a new peer on the tailnet. Both keep their state in
// the run's finder session, so the page may come and go under a fleet view.
import { useSyncExternalStore } from "react";
import { probeDevice, trackEvent } from "../channel";
import type { LocalTailscale } from "../channel/types";
import type { RunScope } from "../write/runScope";
import { ATTEMPTS_BEFORE_HOTSPOT_HINT, foundOnTailnet, newTailnetPeer } from "./finderLogic";
import { FinderSession } from "./finderSession";

const answer = (url: string) => probeDevice(url).then((a) => (typeof a === "string" && a !== "" ? a : null), () => null);

export function useFoundDevice(
  scope: RunScope, hostname: string, fightMode: boolean, rejoins: boolean, status: LocalTailscale | undefined,
) {
  const session = scope.keep(
    "finder",
    () =>
      new FinderSession(hostname, fightMode, {
        probe: answer,
        found: (f) => trackEvent("device_found", { via: f.via }),
        now: () => Date.now(),
        setTimeout: (fn, ms) => window.setTimeout(fn, ms),
        clearTimeout: (t) => window.clearTimeout(t as number | undefined),
      }),
    (s) => s.stop(),
  );
  const { local, unanswered } = useSyncExternalStore(session.watch, session.snapshot);
  const peer = status ? newTailnetPeer(status, session.baseline(status, rejoins), hostname, rejoins) : null;
  const found = local ?? (peer ? foundOnTailnet(peer, hostname) : null);
  return { found, hotspotHint: !fightMode && unanswered >= ATTEMPTS_BEFORE_HOTSPOT_HINT, shownAt: session.shownAt };
}
