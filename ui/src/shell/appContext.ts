// What the application root hands to every page: settings, the derived situation, the shared
// queries and the operations that more than one place uses.
import { createContext, useContext } from "react";
import type { UseQueryResult } from "@tanstack/react-query";
import type {
  BackupSummary, BlockDevice, Board, DownloadProgress, LocalTailscale, ReleasesResponse, SshKeyFile, WifiNetworks,
} from "../channel/types";
import type { Settings, SettingsPatch } from "../settings/settings";
import type { Fix } from "../rules/problems";
import type { RestoreState, Situation, TangRow } from "../rules/situation";
import type { FleetView, SetupStep } from "../rules/steps";
import type { PreDownloadState, RunState, WriteFlow } from "../write/types";

export interface WriteRun {
  state: "idle" | "pending" | "succeeded" | "failed";
  targetDisk: string | null;
  cancelRequested: boolean;
}

export interface AppApi {
  settings: Settings;
  loaded: boolean;
  update(patch: SettingsPatch): Promise<boolean>;
  situation: Situation;
  step: SetupStep;
  fleet: FleetView | null;
  writing: boolean;
  run: WriteRun;
  goStep(step: SetupStep): void;
  setFleet(view: FleetView | null): void;
  runFix(fix: Fix): void;
  queries: {
    boards: UseQueryResult<Board[]>;
    releases: UseQueryResult<ReleasesResponse>;
    wifi: UseQueryResult<WifiNetworks>;
    tailscale: UseQueryResult<LocalTailscale>;
    sshKeys: UseQueryResult<SshKeyFile[]>;
    backups: UseQueryResult<BackupSummary[]>;
    cloudAccount: UseQueryResult<string | null>;
    devices: UseQueryResult<BlockDevice[]>;
    runningBoards: UseQueryResult<unknown[]>;
  };
  setChosenVersion(v: string | null): void;
  setSelectedMaker(m: string | null): void;
  chooseBoard(id: string): void;
  pickLocalImage(): void;
  setTangRows(rows: TangRow[]): void;
  retestTangServers(urls: readonly string[]): void;
  setEncryption(on: boolean): void;
  recoveryKey: string;
  setRecoverySaved(saved: boolean): void;
  applyRestoreChoice(choice: RestoreState | null): void;
  setChosenPath(path: string): void;
  startWrite(): void;
  downloadProgress: DownloadProgress | null;
  preDownload: PreDownloadState | null;
  flow: WriteFlow;
  // Write again, Try again: the last job once more, with the write step in view.
  retry(): void;
  // The Signed-out screen's sign-in, completed: retries only while `shown` still stands.
  retryAfterSignIn(shown: RunState): void;
  // The end screens' buttons: back to the settings, or on to the next card.
  changeSettings(): void;
  flashAnother(): void;
}

export const AppContext = createContext<AppApi | null>(null);

export function useApp(): AppApi {
  const api = useContext(AppContext);
  if (!api) throw new Error("useApp outside the application root");
  return api;
}
