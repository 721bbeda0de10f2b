// The write step's progress screens: which texts each phase shows, the percentage and the
// detail line under the bar.
import type { DownloadProgress, FlashProgressPayload } from "../channel/types";
import { sizeText } from "../rules/format";
import type { WriteProgress } from "./types";

export interface ProgressScreen {
  title: string;
  subtitle: string;
  stepLabel: string | null;
  determinate: boolean;
  percent: number;
  detail: string;
  icon: "spin" | "still" | "pulse";
}

// Halves round upwards; capped at 100; 0 without a payload.
export function percentShown(percent: number | null | undefined): number {
  if (typeof percent !== "number" || !Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, Math.floor(percent + 0.5)));
}

export function speedText(bps: unknown): string {
  if (typeof bps !== "number" || !Number.isFinite(bps) || bps <= 0) return "";
  return `${(bps / 1_000_000).toFixed(1)} MB/s`;
}

export const unpackedText = (bytes: unknown): string =>
  typeof bytes === "number" && Number.isFinite(bytes) && bytes > 0 ? `${sizeText(bytes)} unpacked` : "";

const join = (...parts: string[]) => parts.filter((p) => p !== "").join(" · ");
const sizePair = (done: number, total: number) => (total > 0 ? `${sizeText(done)} / ${sizeText(total)}` : "");

function downloading(p: DownloadProgress | null): ProgressScreen {
  const determinate = p !== null && p.total_bytes > 0;
  return {
    title: "Downloading image…",
    subtitle: "Fetching the OS image from Velmora.",
    stepLabel: "Download",
    determinate,
    percent: p ? percentShown(p.percent) : 0,
    detail: p ? join(sizePair(p.downloaded_bytes, p.total_bytes), speedText(p.speed_bps)) : "",
    icon: determinate ? "still" : "pulse",
  };
}

function flashing(p: FlashProgressPayload | null, board: boolean): ProgressScreen {
  const base = { percent: p ? percentShown(p.percent) : 0, icon: "pulse" as const, determinate: false, detail: "" };
  if (p === null) return { ...base, title: "Preparing…", subtitle: "Getting things ready.", stepLabel: "Write" };
  const speed = speedText(p.speed_bps);
  const measured = p.total_bytes > 0;
  const withBar = { determinate: measured, icon: measured ? ("still" as const) : ("pulse" as const), detail: join(sizePair(p.bytes_processed, p.total_bytes), speed) };
  switch (p.phase) {
    case "decompressing":
      // Unpacking reports no speed of its own for minutes on a large image: the amount unpacked
      // so far shows that it moves.
      return {
        ...base, title: "Preparing image…", subtitle: "Decompressing the image before writing.", stepLabel: "Prepare",
        detail: speed !== "" ? speed : unpackedText(p.bytes_processed),
      };
    case "writing":
      return {
        ...base, ...withBar,
        title: board ? "Writing to the board…" : "Writing to SD card…",
        subtitle: board ? "Keep the board plugged in while writing." : "Don't remove the SD card while writing.",
        stepLabel: "Write",
      };
    case "verifying":
      return { ...base, ...withBar, title: "Verifying…", subtitle: "Reading the card back to confirm a clean write.", stepLabel: "Verify" };
    default:
      return {
        ...base,
        title: "Applying settings…",
        subtitle: board ? "Adding your network and access settings to the image." : "Writing your network and access settings to the card.",
        stepLabel: "Apply settings",
        detail: speed,
      };
  }
}

export function progressScreen(progress: WriteProgress, board: boolean): ProgressScreen {
  switch (progress.phase) {
    case "downloading":
      return downloading(progress.progress);
    case "flashing":
      return flashing(progress.progress, board);
    default:
      return {
        title: "Starting…",
        subtitle: board ? "Preparing to write the board." : "Preparing to flash your SD card.",
        stepLabel: null, determinate: false, percent: 0, detail: "", icon: "spin",
      };
  }
}

// The listeners' rule: payloads only fill in the phase that is current.
export function withDownloadPayload(p: WriteProgress, payload: DownloadProgress): WriteProgress {
  return p.phase === "downloading" ? { phase: "downloading", progress: payload } : p;
}

// Whether a payload shows that the card itself is being written. The job announces the write
// stage with nothing done when it hands over to the helper, before the authorization dialog and
// the helper's own checks; the card is touched only once the write stage reports bytes (its
// first report follows the wipe of the card's tail), or the read-back after it.
export function touchesCard(p: FlashProgressPayload): boolean {
  return (p.phase === "writing" && p.bytes_processed > 0) || p.phase === "verifying";
}

export function withFlashPayload(p: WriteProgress, payload: FlashProgressPayload): WriteProgress {
  return p.phase === "flashing" ? { phase: "flashing", progress: payload } : p;
}
