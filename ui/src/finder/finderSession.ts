// The finder's memory and probe loop for one Written screen. It belongs to the run, not to the
// page: a fleet view laid over the write step takes the page down, and the loop, the count of
// unanswered attempts, the tailnet baseline and the time the screen appeared must all carry on
// as if nothing had happened.
import type { LocalTailscale } from "../channel/types";
import { HOTSPOT_URL, PROBE_PAUSE_MS, foundByProbe, rememberedPeers, type FoundDevice } from "./finderLogic";

export interface ProbeState {
  local: FoundDevice | null;
  unanswered: number;
}

export interface FinderDeps {
  // An address text, or null when the URL did not answer (a failure counts as no answer).
  probe(url: string): Promise<string | null>;
  found(device: FoundDevice): void;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(timer: unknown): void;
}

export class FinderSession {
  readonly shownAt: number;
  private state: ProbeState = { local: null, unanswered: 0 };
  private remembered: Set<string> | null = null;
  private readonly watchers = new Set<() => void>();
  private stopped = false;
  private timer: unknown;

  // In fight mode the drone has no hotspot and joins only the tailnet: no probe is made.
  constructor(
    private readonly hostname: string,
    fightMode: boolean,
    private readonly deps: FinderDeps,
  ) {
    this.shownAt = deps.now();
    if (!fightMode) this.attempt();
  }

  snapshot = (): ProbeState => this.state;

  watch = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  };

  // The peers there when the first status was seen; later statuses never move the baseline.
  baseline(status: LocalTailscale, rejoins: boolean): Set<string> {
    if (this.remembered === null) this.remembered = rememberedPeers(status, rejoins);
    return this.remembered;
  }

  stop(): void {
    this.stopped = true;
    this.deps.clearTimeout(this.timer);
    this.watchers.clear();
  }

  // At most one attempt in flight; one that ends after the run went away changes nothing.
  private attempt(): void {
    const host = this.hostname;
    void Promise.all([this.deps.probe(`http://${host}.local`), this.deps.probe(HOTSPOT_URL)]).then(([lan, hotspot]) => {
      if (this.stopped) return;
      const found = foundByProbe(lan, hotspot, host);
      if (found) {
        this.deps.found(found);
        this.publish({ ...this.state, local: found });
        return;
      }
      this.publish({ ...this.state, unanswered: this.state.unanswered + 1 });
      this.timer = this.deps.setTimeout(() => this.attempt(), PROBE_PAUSE_MS);
    });
  }

  private publish(next: ProbeState) {
    this.state = next;
    this.watchers.forEach((w) => w());
  }
}
