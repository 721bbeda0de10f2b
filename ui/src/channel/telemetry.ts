// Fire-and-forget diagnostics: the backend logs every event locally and sends it on only when
// the operator allowed it, so the page neither waits nor reports a failure.
import { track } from "./commands";

export function trackEvent(event: string, props?: Record<string, unknown>): void {
  try {
    void track(event, props ?? {}).catch(() => undefined);
  } catch {
    // A missing or broken bridge must never break the page that reports.
  }
}
