// The records of one card write as the front end holds them: the frozen input of a run, what a
// successful run hands to the end screens, the progress state the screens show, the run as the
// application root hands it to the pages, and the state of the background pre-download.
import type {
  AccessConfig, DownloadProgress, EncryptionConfig, FlashProgressPayload, Release, RestoreChoice, TailscaleConfig,
  VelmoradOutcome, WifiConfig,
} from "../channel/types";
import type { RunScope } from "./runScope";

export interface WriteJob {
  jobId: string;
  sourceKind: "velmora" | "local";
  release: Release | null;
  localPath: string | null;
  targetDisk: string;
  wifi: WifiConfig | null;
  hostname: string;
  // The key as the operator gave it: an API key is exchanged for a pre-auth key during the run.
  tailscale: TailscaleConfig | null;
  headscaleUser: string;
  access: AccessConfig | null;
  // Without the cloud key server, which the run adds once the key set exists.
  encryption: EncryptionConfig | null;
  cloudKeyServer: boolean;
  fightMode: boolean;
  restore: RestoreChoice | null;
  cloudAccount: string | null;
}

export type CloudLink = { account: string } | { error: string };

export interface WriteResult {
  encryption: EncryptionConfig | null;
  cloudCard: string | null;
  cloud: CloudLink | null;
  velmorad: VelmoradOutcome;
}

export type WriteProgress =
  | { phase: "idle" }
  | { phase: "downloading"; progress: DownloadProgress | null }
  | { phase: "flashing"; progress: FlashProgressPayload | null };

export type RunState =
  | { state: "idle" }
  | { state: "pending" }
  | { state: "succeeded"; result: WriteResult }
  | { state: "failed"; error: unknown };

// The write run as the application root holds it (built by useWriteFlow).
export interface WriteFlow {
  run: RunState;
  lastJob: WriteJob | null;
  cancelRequested: boolean;
  cardTouched: boolean;
  progress: WriteProgress;
  pending: boolean;
  // What the end screens and the finder keep for this run; a new one with each run.
  scope: RunScope;
  start(job: WriteJob): void;
  retry(): void;
  // True while `run` is still the run that ended last: it failed, nothing was started or
  // forgotten since. A sign-in completed late retries only then.
  stillShows(run: RunState): boolean;
  cancel(): boolean;
  forget(): void;
  onDownloadPayload(p: DownloadProgress): void;
  onFlashPayload(p: FlashProgressPayload): void;
}

export type PreDownloadState =
  | { state: "running" }
  | { state: "failed" }
  | { state: "preparing"; cached: boolean }
  | { state: "done"; cached: boolean };

export const FLASH_FAILED_FALLBACK = "Flashing failed.";
export const UNNAMED_CARD = "unnamed card";

// The label of a card's cloud key set and the name of its cloud device.
export const cardLabel = (hostname: string): string => hostname.trim() || UNNAMED_CARD;

export const isBoardTarget = (target: string | null | undefined): boolean => !!target && target.startsWith("usb:");
