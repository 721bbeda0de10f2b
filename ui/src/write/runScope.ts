// What belongs to one write run rather than to the page that shows it. A fleet view laid over
// the write step takes that page down; the finder, the recovery, Tailscale and retire panels
// keep what they know here, so closing the view shows them as they were, and their loops keep
// running meanwhile. Everything here ends when the run is forgotten or another one starts.
import { useCallback, useSyncExternalStore } from "react";

export type Update<T> = T | ((current: T) => T);

export class RunScope {
  private readonly values = new Map<string, unknown>();
  private readonly watchers = new Set<() => void>();
  private readonly ends: Array<() => void> = [];
  private ended = false;

  get alive(): boolean {
    return !this.ended;
  }

  // The value under `key`, made by `initial` the first time it is asked for.
  value<T>(key: string, initial: () => T): T {
    if (!this.values.has(key)) this.values.set(key, initial());
    return this.values.get(key) as T;
  }

  // Ignored once the run has ended: a late answer changes nothing.
  set<T>(key: string, next: Update<T>, initial: () => T): void {
    if (this.ended) return;
    const current = this.value(key, initial);
    const value = typeof next === "function" ? (next as (c: T) => T)(current) : next;
    if (Object.is(value, current)) return;
    this.values.set(key, value);
    this.watchers.forEach((w) => w());
  }

  // Something with a life of its own (a loop, a timer) made once per run and stopped with it.
  keep<T>(key: string, make: () => T, stop: (thing: T) => void): T {
    if (this.ended) return this.value(key, make);
    return this.value(key, () => {
      const thing = make();
      this.ends.push(() => stop(thing));
      return thing;
    });
  }

  watch = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  };

  end(): void {
    if (this.ended) return;
    this.ended = true;
    this.watchers.clear();
    for (const stop of this.ends.splice(0).reverse()) stop();
  }
}

// useState whose value lives with the run: it survives the page being taken down and put back.
export function useRunState<T>(scope: RunScope, key: string, initial: T): [T, (next: Update<T>) => void] {
  const make = () => initial;
  const value = useSyncExternalStore(scope.watch, () => scope.value(key, make));
  // The first value given stands: it is only used when the run has none yet.
  const set = useCallback((next: Update<T>) => scope.set(key, next, make), [scope, key]);
  return [value, set];
}

// A guard for answers that arrive later: true while the run that asked still stands.
export function runAlive(scope: RunScope): { readonly current: boolean } {
  return {
    get current() {
      return scope.alive;
    },
  };
}
