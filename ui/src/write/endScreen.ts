// Which screen the write step shows: an end screen once the run has ended, else the progress
// screen of the current phase.
import type { RunState, WriteJob } from "./types";

export type EndScreen = "written" | "stopped" | "signedOut" | "failed";

export function whichEndScreen(
  flow: { run: RunState; lastJob: WriteJob | null; cancelRequested: boolean },
  account: string | null,
): EndScreen | null {
  const { run, lastJob } = flow;
  if (run.state === "succeeded") return "written";
  if (run.state !== "failed") return null;
  if (flow.cancelRequested) return "stopped";
  const usedCloudKeys = lastJob !== null && lastJob.encryption !== null && lastJob.cloudKeyServer;
  if (usedCloudKeys && account === null) return "signedOut";
  return "failed";
}
