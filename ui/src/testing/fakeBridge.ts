// A scripted stand-in for the native bridge, for unit tests only (never imported by the app).
import type { VelmoraBridge } from "../channel/bridge";

export interface Deferred {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

export interface FakeBridge extends VelmoraBridge {
  calls: Array<{ name: string; args: Record<string, unknown> }>;
  callbacks: Map<number, (m: unknown) => void>;
  pending: Map<string, Deferred[]>;
  answer: (name: string, args: Record<string, unknown>) => unknown;
  deliver(id: number, message: unknown): void;
}

// `answer` decides each call's outcome: a returned value resolves, a thrown value rejects, and
// the special value HOLD leaves the call pending until the test settles it from `pending`.
export const HOLD = Symbol("hold");

export function installFakeBridge(answer: FakeBridge["answer"] = () => null): FakeBridge {
  let next = 1;
  const fake: FakeBridge = {
    calls: [],
    callbacks: new Map(),
    pending: new Map(),
    answer,
    invoke(name, args) {
      fake.calls.push({ name, args });
      return new Promise((resolve, reject) => {
        let out: unknown;
        try {
          out = fake.answer(name, args);
        } catch (e) {
          reject(e);
          return;
        }
        if (out === HOLD) {
          const list = fake.pending.get(name) ?? [];
          list.push({ resolve, reject });
          fake.pending.set(name, list);
        } else {
          resolve(out);
        }
      });
    },
    registerCallback(fn) {
      const id = next++;
      fake.callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      fake.callbacks.delete(id);
    },
    deliver(id, message) {
      fake.callbacks.get(id)?.(message);
    },
  };
  (globalThis as { window?: unknown }).window = { __VELMORA_IPC__: fake };
  return fake;
}
