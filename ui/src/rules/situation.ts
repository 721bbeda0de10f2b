// Everything the checks read: the settings plus what the pages hold in memory for the run,
// and the values derived from them that several pages share.
import type {
  BackupCard, BackupSummary, BlockDevice, Board, ReleasesResponse, Release, SshKeyFile, TailnetPeer,
  VelmoradOutcome,
} from "../channel/types";
import { remoteAccessOn, effectiveThreshold, type Settings, type SshMode } from "../settings/settings";
import { defaultSshMode } from "./fields";
import { defaultHostname, hostnamesInUse } from "./hostnames";
import { FEATURE_MIN_VERSION, releaseAtLeast } from "./version";

export interface TangRow {
  url: string;
  adv: string;
}

export interface RestoreState {
  backup: string | null;
  sameDrone: boolean | null;
}

export interface ReleaseQuery {
  status: "idle" | "loading" | "error" | "ok";
  data?: ReleasesResponse | undefined;
  error?: unknown;
}

export interface Situation {
  settings: Settings;
  boards: Board[];
  selectedMaker: string | null;
  releases: ReleaseQuery;
  chosenVersion: string | null;
  wifiCurrent: string | null;
  peers: TailnetPeer[];
  detectedKeys: SshKeyFile[];
  tangRows: TangRow[];
  recoverySaved: boolean;
  cloudAccount: string | null;
  restore: RestoreState | null;
  backups: BackupSummary[];
  devices: BlockDevice[];
  chosenPath: string;
  velmorad: VelmoradOutcome | undefined;
}

export const emptySituation = (settings: Settings): Situation => ({
  settings,
  boards: [],
  selectedMaker: null,
  releases: { status: "idle" },
  chosenVersion: null,
  wifiCurrent: null,
  peers: [],
  detectedKeys: [],
  tangRows: [{ url: "", adv: "" }],
  recoverySaved: false,
  cloudAccount: null,
  restore: null,
  backups: [],
  devices: [],
  chosenPath: "",
  velmorad: undefined,
});

export const chosenBoard = (s: Situation): Board | null => s.boards.find((b) => b.id === s.settings.board) ?? null;

export const selectedMaker = (s: Situation): string | null => s.selectedMaker ?? chosenBoard(s)?.maker ?? null;

// A board counts as chosen on the Operating-system page only while it belongs to the maker
// shown as selected.
export function boardOfSelectedMaker(s: Situation): Board | null {
  const b = chosenBoard(s);
  return b && b.maker === selectedMaker(s) ? b : null;
}

export function pickRelease(releases: readonly Release[], chosenVersion: string | null): Release | null {
  return (
    releases.find((r) => r.version === chosenVersion) ??
    releases.find((r) => !r.prerelease) ??
    releases[0] ??
    null
  );
}

export const chosenRelease = (s: Situation): Release | null =>
  s.settings.board === null ? null : pickRelease(s.releases.data?.releases ?? [], s.chosenVersion);

export function featuresAvailable(s: Situation): boolean {
  if (s.settings.useLocalImage) return true;
  const r = chosenRelease(s);
  return r !== null && releaseAtLeast(r.version, FEATURE_MIN_VERSION);
}

export const fightOn = (s: Situation): boolean => s.settings.fightMode && featuresAvailable(s);
export const encryptionOn = (s: Situation): boolean => s.settings.encryption && featuresAvailable(s);

export function chosenBackup(s: Situation): BackupSummary | null {
  const id = s.restore?.backup;
  return id ? (s.backups.find((b) => b.id === id) ?? null) : null;
}

export const rejoinsTailnet = (s: Situation): boolean =>
  s.restore?.sameDrone === true && chosenBackup(s)?.card?.tailnetNode === true;

// The key and control server that count for remote access.
export const usedAuthKey = (s: Situation): string =>
  remoteAccessOn(s.settings) && !rejoinsTailnet(s) ? s.settings.authKey : "";
export const usedControlServer = (s: Situation): string => (s.settings.selfHosted ? s.settings.controlServer : "");

export function effectiveKey(s: Situation): string {
  if (s.settings.authorizedKey !== null) return s.settings.authorizedKey;
  return s.detectedKeys.length === 1 ? s.detectedKeys[0]!.contents : "";
}

export const effectiveSshMode = (s: Situation): SshMode => s.settings.sshMode ?? defaultSshMode(effectiveKey(s));

export const shownSsid = (s: Situation): string => s.settings.ssid ?? s.wifiCurrent ?? "";

export const shownHostname = (s: Situation): string =>
  s.settings.hostname ?? defaultHostname(hostnamesInUse(s.peers, s.settings.flashedHostnames));

// Key servers.
export const rowFilled = (r: TangRow): boolean => r.url.trim() !== "";
export const rowTested = (r: TangRow): boolean => rowFilled(r) && r.adv.trim() !== "";
export const cloudKeyServerCounts = (s: Situation): boolean => s.settings.tangCloud && s.cloudAccount !== null;
export const keyServerCount = (s: Situation): number =>
  s.tangRows.filter(rowFilled).length + (cloudKeyServerCounts(s) ? 1 : 0);
export const testedRowCount = (s: Situation): number => s.tangRows.filter(rowTested).length;

export function tangStepDone(s: Situation): boolean {
  const n = keyServerCount(s);
  const t = effectiveThreshold(s.settings);
  return n > 0 && s.tangRows.filter(rowFilled).every(rowTested) && t >= 1 && t <= n;
}

// Rockchip boards can be written over USB in their flashing mode.
export function usbFamily(board: Board | null): "rk356x" | "rk3588" | null {
  if (!board) return null;
  if (board.detail.includes("RK356")) return "rk356x";
  if (board.detail.includes("RK358")) return "rk3588";
  return null;
}

export function targetFitsBoard(path: string, board: Board | null): boolean {
  if (!path.startsWith("usb:") || board === null) return true;
  return path === `usb:${usbFamily(board)}`;
}

export function requiredBytes(s: Situation): number | null {
  if (s.settings.useLocalImage) return null;
  const r = chosenRelease(s);
  if (!r) return null;
  const need = r.image.uncompressed_size ?? s.releases.data?.min_card_bytes;
  return typeof need === "number" && need > 0 ? need : null;
}

export function tooSmall(device: BlockDevice, required: number | null): boolean {
  return required !== null && device.size > 0 && device.size < required;
}

export const offeredTargets = (s: Situation): BlockDevice[] =>
  s.devices.filter((d) => targetFitsBoard(d.path, chosenBoard(s)));

export function chosenTarget(s: Situation): BlockDevice | null {
  const offered = offeredTargets(s);
  return offered.find((d) => d.path === s.chosenPath) ?? (offered.length === 1 ? offered[0]! : null);
}

export interface BackupMarks {
  remote: boolean;
  encryption: boolean;
  fight: boolean;
  ssh: boolean;
}

export function backupMarks(s: Situation): BackupMarks {
  const card: BackupCard | null | undefined = chosenBackup(s)?.card;
  if (!card) return { remote: false, encryption: false, fight: false, ssh: false };
  return {
    remote:
      rejoinsTailnet(s) ||
      (card.controlServer !== "" && s.settings.selfHosted && s.settings.controlServer.trim() === card.controlServer),
    encryption: (card.encryption !== null) === encryptionOn(s),
    fight: card.fightMode === fightOn(s),
    ssh: card.passwordLogin && effectiveSshMode(s) === "password",
  };
}
