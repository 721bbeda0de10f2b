// The snapshot that the debug action "state" reports: what the operator would see right now.
// Secrets never appear in it; three flags say whether they are filled.
import type { DownloadProgress, FlashProgressPayload } from "../channel/types";
import { writeProblems } from "../rules/problems";
import {
  chosenRelease, chosenTarget, effectiveSshMode, offeredTargets, shownHostname, shownSsid, type Situation,
} from "../rules/situation";
import { remoteAccessOn, type SshMode } from "../settings/settings";

export type DebugPage = "consent" | "os" | "network" | "access" | "storage" | "write" | "devices" | "cloud";

export interface DebugView {
  page: DebugPage;
  boards: string[];
  board: string | null;
  sourceKind: "velmora" | "local";
  versions: string[];
  version: string | null;
  hostname: string;
  ssid: string;
  noWifi: boolean;
  wifiPasswordSet: boolean;
  remoteAccess: boolean;
  authKeySet: boolean;
  sshMode: SshMode;
  devicePasswordSet: boolean;
  encryption: boolean;
  fightMode: boolean;
  disks: Array<{ path: string; name: string; size: number }>;
  disk: string;
  problems: string[];
  canFlash: boolean;
  status: string;
  progress:
    | { phase: "idle" }
    | { phase: "downloading"; progress: DownloadProgress | null }
    | { phase: "flashing"; progress: FlashProgressPayload | null };
  writing: boolean;
  written: boolean;
  error: string | null;
}

export interface ViewInputs {
  page: DebugPage;
  situation: Situation;
  status: string;
  progress: DebugView["progress"];
  writing: boolean;
  written: boolean;
  error: string | null;
}

// Built key by key in the documented order.
export function debugView(i: ViewInputs): DebugView {
  const s = i.situation;
  const st = s.settings;
  const problems = writeProblems(s).map((p) => p.message);
  const target = chosenTarget(s);
  return {
    page: i.page,
    boards: s.boards.map((b) => b.id),
    board: st.board,
    sourceKind: st.useLocalImage ? "local" : "velmora",
    versions: st.board === null ? [] : (s.releases.data?.releases ?? []).map((r) => r.version),
    version: chosenRelease(s)?.version ?? null,
    hostname: shownHostname(s),
    ssid: shownSsid(s),
    noWifi: st.noWifi,
    wifiPasswordSet: st.wifiPassword !== "",
    remoteAccess: remoteAccessOn(st),
    authKeySet: st.authKey !== "",
    sshMode: effectiveSshMode(s),
    devicePasswordSet: st.devicePassword !== "",
    encryption: st.encryption,
    fightMode: st.fightMode,
    disks: offeredTargets(s).map((d) => ({ path: d.path, name: d.name, size: d.size })),
    disk: target?.path ?? "",
    problems,
    canFlash: problems.length === 0,
    status: i.status,
    progress: i.progress,
    writing: i.writing,
    written: i.written,
    error: i.error,
  };
}
