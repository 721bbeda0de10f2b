// The write run as the application root holds it: one run at a time, its last job for the
// retry buttons, the cancel and card-touched marks, and the progress the screens show.
import { useCallback, useRef, useState } from "react";
import type { QueryClient } from "@tanstack/react-query";
import * as ch from "../channel";
import type { DownloadProgress, FlashProgressPayload } from "../channel/types";
import { randomHex } from "../rules/random";
import type { Settings, SettingsPatch } from "../settings/settings";
import { settingsPatchAfterWrite } from "./afterRun";
import { fetchImage } from "./imageEntries";
import { touchesCard, withDownloadPayload, withFlashPayload } from "./progress";
import { runWriteJob } from "./runWrite";
import { RunScope } from "./runScope";
import type { RunState, WriteFlow, WriteJob, WriteProgress } from "./types";

export const CLOUD_ACCOUNT_KEY = ["cloud-account"] as const;

export function useWriteFlow(
  client: QueryClient,
  settingsRef: { readonly current: Settings },
  update: (patch: SettingsPatch) => Promise<boolean>,
): WriteFlow {
  const [run, setRunState] = useState<RunState>({ state: "idle" });
  const [lastJob, setLastJob] = useState<WriteJob | null>(null);
  const [cancelRequested, setCancelRequested] = useState(false);
  const [cardTouched, setCardTouched] = useState(false);
  const [progress, setProgress] = useState<WriteProgress>({ phase: "idle" });
  // Read synchronously so that a second click during the same event sees the first.
  const pendingRef = useRef(false);
  const lastJobRef = useRef<WriteJob | null>(null);
  const [scope, setScope] = useState(() => new RunScope());
  const scopeRef = useRef(scope);
  const renewScope = useCallback(() => {
    scopeRef.current.end();
    const next = new RunScope();
    scopeRef.current = next;
    setScope(next);
  }, []);
  // Every start, end and reset makes a new run object: its identity tells one run from another.
  const runRef = useRef<RunState>(run);
  const setRun = useCallback((r: RunState) => {
    runRef.current = r;
    setRunState(r);
  }, []);
  // The phase as the run set it last, for the listeners (which never run inside an updater).
  const phaseRef = useRef<WriteProgress["phase"]>("idle");
  const showPhase = useCallback((p: WriteProgress) => {
    phaseRef.current = p.phase;
    setProgress(p);
  }, []);

  const execute = useCallback(
    (job: WriteJob) => {
      if (pendingRef.current) return;
      pendingRef.current = true;
      renewScope();
      lastJobRef.current = job;
      setLastJob(job);
      setCancelRequested(false);
      setCardTouched(false);
      showPhase({ phase: "idle" });
      setRun({ state: "pending" });
      const refreshAccount = () => client.refetchQueries({ queryKey: CLOUD_ACCOUNT_KEY }).catch(() => undefined);
      void runWriteJob(job, {
        image: (url, checksum, jobId) => fetchImage(client, url, checksum, jobId),
        setProgress: showPhase,
      }).then(
        (result) => {
          if (result.cloud && "error" in result.cloud) void refreshAccount();
          void update(settingsPatchAfterWrite(job, settingsRef.current, new Date()));
          pendingRef.current = false;
          showPhase({ phase: "idle" });
          setRun({ state: "succeeded", result });
        },
        async (error: unknown) => {
          // The end screen tells a signed-out cloud from other failures by the fresh account.
          await refreshAccount();
          pendingRef.current = false;
          showPhase({ phase: "idle" });
          setRun({ state: "failed", error });
        },
      );
    },
    [client, settingsRef, update, setRun, showPhase, renewScope],
  );

  const retry = useCallback(() => {
    const job = lastJobRef.current;
    if (job) execute({ ...job, jobId: randomHex(8) });
  }, [execute]);

  const stillShows = useCallback(
    (shown: RunState) => !pendingRef.current && shown.state === "failed" && runRef.current === shown,
    [],
  );

  const cancel = useCallback(() => {
    if (!pendingRef.current) return false;
    setCancelRequested(true);
    void ch.cancelFlash();
    return true;
  }, []);

  const forget = useCallback(() => {
    if (pendingRef.current) return;
    renewScope();
    setRun({ state: "idle" });
    showPhase({ phase: "idle" });
    setCancelRequested(false);
  }, [renewScope, setRun, showPhase]);

  const onDownloadPayload = useCallback((p: DownloadProgress) => setProgress((cur) => withDownloadPayload(cur, p)), []);
  const onFlashPayload = useCallback((p: FlashProgressPayload) => {
    if (phaseRef.current === "flashing" && touchesCard(p)) setCardTouched(true);
    setProgress((cur) => withFlashPayload(cur, p));
  }, []);

  return {
    run, lastJob, cancelRequested, cardTouched, progress, pending: run.state === "pending", scope,
    start: execute, retry, stillShows, cancel, forget, onDownloadPayload, onFlashPayload,
  };
}
