// Subscriptions to the backend's window events. Only the application root subscribes.
import { bridge, invokeRaw } from "./bridge";
import type { DebugRequest, DownloadProgress, FlashProgressPayload } from "./types";

export const EVENT_DOWNLOAD_PROGRESS = "flasher:download-progress";
export const EVENT_FLASH_PROGRESS = "flasher:flash-progress";
export const EVENT_BACKUPS_CHANGED = "flasher:backups-changed";
export const EVENT_DEBUG_REQUEST = "debug://request";

export type Unsubscribe = () => void;

interface EventMessage {
  event?: string;
  id?: number;
  payload?: unknown;
}

// Subscribes to one event. The returned function ends the subscription; when it is called
// before the native side has answered the listen call, the listener is removed as soon as
// that answer arrives, so no handler outlives its owner.
export function subscribe(event: string, onPayload: (payload: unknown) => void): Unsubscribe {
  const b = bridge();
  let ended = false;
  let listenerId: number | null = null;
  const handler = b.registerCallback((message) => {
    if (ended) return;
    const m = message as EventMessage | null;
    onPayload(m && typeof m === "object" ? m.payload : undefined);
  });
  const unlisten = (id: number) => {
    void invokeRaw<null>("event.unlisten", { event, eventId: id }).catch(() => undefined);
  };
  invokeRaw<number>("event.listen", { event, target: "any", handler }).then(
    (id) => {
      listenerId = id;
      if (ended) unlisten(id);
    },
    () => {
      // No listener was made, so nothing will ever be delivered to the handler.
      ended = true;
      b.unregisterCallback(handler);
    },
  );
  return () => {
    if (ended) return;
    ended = true;
    b.unregisterCallback(handler);
    if (listenerId !== null) unlisten(listenerId);
  };
}

export interface EventHandlers {
  downloadProgress(p: DownloadProgress): void;
  flashProgress(p: FlashProgressPayload): void;
  backupsChanged(): void;
  debugRequest(r: DebugRequest): void;
}

export function subscribeAll(h: EventHandlers): Unsubscribe {
  const ends = [
    subscribe(EVENT_DOWNLOAD_PROGRESS, (p) => h.downloadProgress(p as DownloadProgress)),
    subscribe(EVENT_FLASH_PROGRESS, (p) => h.flashProgress(p as FlashProgressPayload)),
    subscribe(EVENT_BACKUPS_CHANGED, () => h.backupsChanged()),
    subscribe(EVENT_DEBUG_REQUEST, (p) => h.debugRequest(p as DebugRequest)),
  ];
  return () => ends.forEach((end) => end());
}
