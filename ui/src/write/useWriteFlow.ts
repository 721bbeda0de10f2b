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
import { withDownloadPayload, withFlashPayload } from "./progress";
import { runWriteJob } from "./runWrite";
import { RunScope } from "./runScope";
import type { RunState, WriteJob, WriteProgress } from "./types";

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
  cancel(): boolean;
  forget(): void;
  onDownloadPayload(p: DownloadProgress): void;
  onFlashPayload(p: FlashProgressPayload): void;
}

export const CLOUD_ACCOUNT_KEY = ["cloud-account"] as const;

export function useWriteFlow(
  client: QueryClient,
  settingsRef: { readonly current: Settings },
  update: (patch: SettingsPatch) => Promise<boolean>,
): WriteFlow {
  const [run, setRun] = useState<RunState>({ state: "idle" });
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

  const execute = useCallback(
    (job: WriteJob) => {
      if (pendingRef.current) return;
      pendingRef.current = true;
      renewScope();
      lastJobRef.current = job;
      setLastJob(job);
      setCancelRequested(false);
      setCardTouched(false);
      setProgress({ phase: "idle" });
      setRun({ state: "pending" });
      const refreshAccount = () => client.refetchQueries({ queryKey: CLOUD_ACCOUNT_KEY }).catch(() => undefined);
      void runWriteJob(job, {
        image: (url, checksum, jobId) => fetchImage(client, url, checksum, jobId),
        setProgress,
        touchCard: () => setCardTouched(true),
      }).then(
        (result) => {
          if (result.cloud && "error" in result.cloud) void refreshAccount();
          void update(settingsPatchAfterWrite(job, settingsRef.current, new Date()));
          pendingRef.current = false;
          setProgress({ phase: "idle" });
          setRun({ state: "succeeded", result });
        },
        async (error: unknown) => {
          // The end screen tells a signed-out cloud from other failures by the fresh account.
          await refreshAccount();
          pendingRef.current = false;
          setProgress({ phase: "idle" });
          setRun({ state: "failed", error });
        },
      );
    },
    [client, settingsRef, update, renewScope],
  );

  const retry = useCallback(() => {
    const job = lastJobRef.current;
    if (job) execute({ ...job, jobId: randomHex(8) });
  }, [execute]);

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
    setProgress({ phase: "idle" });
    setCancelRequested(false);
  }, [renewScope]);

  const onDownloadPayload = useCallback((p: DownloadProgress) => setProgress((cur) => withDownloadPayload(cur, p)), []);
  const onFlashPayload = useCallback((p: FlashProgressPayload) => setProgress((cur) => withFlashPayload(cur, p)), []);

  return {
    run, lastJob, cancelRequested, cardTouched, progress, pending: run.state === "pending", scope,
    start: execute, retry, cancel, forget, onDownloadPayload, onFlashPayload,
  };
}
