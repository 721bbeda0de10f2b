// The page's one door to the native side.
//
// The window layer injects, at document start and only into the main window's top frame on
// the application scheme, a frozen global object `window.__VELMORA_IPC__` with:
//
//   invoke(name: string, args: object): Promise<unknown>
//       Runs an application command (snake_case name, e.g. "list_boards") or a framework call
//       (a dotted name, see FrameworkCall below). Resolves with the JSON answer; rejects with
//       the backend's message as a plain string, exactly once per call.
//   registerCallback(fn: (message: unknown) => void): number
//       Keeps `fn` under a fresh numeric id. Event listeners and the updater's progress
//       channel pass that id to the native side, which later delivers messages to it.
//   unregisterCallback(id: number): void
//       Forgets the callback; messages still arriving for it are dropped.
//
// Events arrive at a registered callback as { event: string, id: number, payload: unknown }.
// Framework calls and their arguments:
//   "app.version"                 {}                                    -> string
//   "dialog.open"                 { multiple, directory, filters: [{ name, extensions }] } -> string | null
//   "event.listen"                { event, target: "any", handler: callbackId } -> listener id
//   "event.unlisten"              { event, eventId: listenerId }        -> null
//   "opener.open_url"             { url }                               -> null
//   "process.restart"             {}                                    -> never answers
//   "updater.check"               {}                                    -> Update | null
//   "updater.download_and_install" { rid, onEvent: callbackId }         -> null
//
// Tests in a browser install a fake object under the same name before the page loads; the
// production bundle never carries one.

export interface VelmoraBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  registerCallback(fn: (message: unknown) => void): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __VELMORA_IPC__?: VelmoraBridge;
  }
}

const missing = "The application window is not connected to its backend.";

export function bridge(): VelmoraBridge {
  const found = typeof window === "undefined" ? undefined : window.__VELMORA_IPC__;
  if (found) return found;
  return {
    invoke: () => Promise.reject(missing),
    registerCallback: () => -1,
    unregisterCallback: () => undefined,
  };
}

export type FrameworkCall =
  | "app.version"
  | "dialog.open"
  | "event.listen"
  | "event.unlisten"
  | "opener.open_url"
  | "process.restart"
  | "updater.check"
  | "updater.download_and_install";

// Every call goes through here: no time-out and no retry, by design (the query cache and the
// pages' own timers decide about repetition).
export function invokeRaw<T>(name: string, args: Record<string, unknown>): Promise<T> {
  return bridge().invoke(name, args) as Promise<T>;
}
