// The one-line status at the foot of the sidebar.
import type { SetupStep } from "../rules/steps";
import type { WriteRun } from "./appContext";

export function statusLine(run: WriteRun, step: SetupStep, writeProblemCount: number): string {
  if (run.state === "pending") return "Writing in progress";
  if (run.state === "succeeded") return run.targetDisk?.startsWith("usb:") ? "Board written" : "Card written";
  if (run.state === "failed") return run.cancelRequested ? "Write stopped" : "Write failed";
  if (step === "storage" && writeProblemCount === 0) return "Ready to write";
  return "Configure your device";
}

// Which sidebar step buttons can be used: earlier steps always, the current one only to come
// back from a fleet view, later ones never, and none while a card is being written.
export function stepUsable(s: SetupStep, current: SetupStep, fleetOpen: boolean, writing: boolean, num: (x: SetupStep) => number): boolean {
  if (writing) return false;
  if (num(s) > num(current)) return false;
  return !(s === current && !fleetOpen);
}

// Percentage of an update download, halves rounded up, capped at 100; none without a size.
export function updatePercent(received: number, size: number | null): number | null {
  if (size === null || !(size > 0)) return null;
  return Math.min(100, Math.floor((received * 100) / size + 0.5));
}
