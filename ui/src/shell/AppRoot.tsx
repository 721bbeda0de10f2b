// The application root: navigation state, the settings copy, the shared queries, the window
// event subscriptions and the operations that several pages share.
import { useCallback, useEffect, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import * as ch from "../channel";
import type { DownloadProgress } from "../channel/types";
import { useSettings } from "../settings/useSettings";
import { fileName } from "../rules/format";
import { randomHex } from "../rules/random";
import { writeProblems, type Fix } from "../rules/problems";
import { chosenRelease, emptySituation, shownHostname, type RestoreState, type Situation, type TangRow } from "../rules/situation";
import { stepNumber, stepViewName, type FleetView, type SetupStep } from "../rules/steps";
import { restoreChoiceOutcome } from "../pages/network/restore";
import { hostnamesInUse, nextFreeHostname } from "../rules/hostnames";
import { usePreDownload } from "../write/imageEntries";
import { useWriteFlow } from "../write/useWriteFlow";
import { buildWriteJob } from "../write/writeJob";
import { whichEndScreen } from "../write/endScreen";
import { jobSecrets, redactSecrets } from "../write/redact";
import { FLASH_FAILED_FALLBACK, type RunState } from "../write/types";
import { answerDebugRequest, type DebugControls } from "../debug/handleDebugRequest";
import { debugView } from "../debug/debugView";
import { answerDiagnostics } from "./diagnostics";
import { statusLine } from "./status";
import { releaseErrorText } from "./releaseError";
import { useReportOnChange } from "./reportOnChange";
import { authKeyPatch } from "../settings/settings";
import { AppContext, type AppApi, type WriteRun } from "./appContext";
import { Sidebar } from "./Sidebar";
import { UpdateBanner } from "./UpdateBanner";
import { MainArea } from "./MainArea";

const RELEASES_REFRESH_MS = 60_000;

// Query functions made outside the component: a closure written in the render would keep that
// whole render (its settings, lists and callbacks) alive for as long as the cache keeps its entry.
const releasesOf = (board: string) => () => ch.listReleases(board);
const velmoradOf = (image: string) => () => ch.prepareVelmorad(image);
const TARGETS_REFRESH_MS = 2_000;
const TAILSCALE_REFRESH_MS = 5_000;

function focusField(field: string) {
  window.setTimeout(() => {
    const el = document.getElementById(field);
    if (!el) return;
    el.scrollIntoView({ behavior: "smooth", block: "center" });
    el.focus({ preventScroll: true });
  }, 0);
}

export function AppRoot() {
  const client = useQueryClient();
  const { settings, loaded, update } = useSettings();
  const [step, setStep] = useState<SetupStep>("os");
  const [fleet, setFleet] = useState<FleetView | null>(null);
  const [chosenVersion, setChosenVersion] = useState<string | null>(null);
  const [selectedMaker, setSelectedMaker] = useState<string | null>(null);
  const [tangRows, setTangRows] = useState<TangRow[]>([{ url: "", adv: "" }]);
  const [recoverySaved, setRecoverySaved] = useState(false);
  const [recoveryKey] = useState(() => randomHex(24));
  const [restore, setRestore] = useState<RestoreState | null>(null);
  const [chosenPath, setChosenPath] = useState("");
  const [downloadProgress, setDownloadProgress] = useState<DownloadProgress | null>(null);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const flow = useWriteFlow(client, settingsRef, update);
  const debugControls = useRef<DebugControls | null>(null);
  const writing = flow.pending;
  const run: WriteRun = { state: flow.run.state, targetDisk: flow.lastJob?.targetDisk ?? null, cancelRequested: flow.cancelRequested };

  const board = settings.board;
  const queries = {
    boards: useQuery({ queryKey: ["boards"], queryFn: ch.listBoards, gcTime: Infinity }),
    releases: useQuery({
      queryKey: ["releases", board],
      queryFn: releasesOf(board ?? ""),
      enabled: board !== null,
      staleTime: 0,
      refetchOnMount: false,
      refetchInterval: step === "os" && fleet === null ? RELEASES_REFRESH_MS : false,
      refetchOnWindowFocus: step === "os" && fleet === null,
    }),
    wifi: useQuery({ queryKey: ["wifi-networks"], queryFn: ch.listWifiNetworks, refetchOnWindowFocus: "always", staleTime: 0, refetchOnMount: false, gcTime: Infinity }),
    tailscale: useQuery({ queryKey: ["local-tailscale"], queryFn: ch.localTailscale, refetchInterval: TAILSCALE_REFRESH_MS, staleTime: TAILSCALE_REFRESH_MS, gcTime: Infinity }),
    sshKeys: useQuery({ queryKey: ["ssh-keys"], queryFn: ch.detectSshKeys, gcTime: Infinity }),
    backups: useQuery({ queryKey: ["backups"], queryFn: ch.listBackups, gcTime: Infinity }),
    cloudAccount: useQuery({ queryKey: ["cloud-account"], queryFn: ch.cloudAccount, gcTime: Infinity }),
    devices: useQuery({
      queryKey: ["block-devices"],
      queryFn: ch.listBlockDevices,
      enabled: step === "storage",
      staleTime: 0,
      refetchInterval: step === "storage" ? TARGETS_REFRESH_MS : false,
      refetchOnWindowFocus: step === "storage",
      gcTime: Infinity,
    }),
    runningBoards: useQuery({
      queryKey: ["running-boards"],
      queryFn: ch.listRunningBoards,
      enabled: step === "storage",
      staleTime: 0,
      refetchInterval: step === "storage" ? TARGETS_REFRESH_MS : false,
      gcTime: Infinity,
    }),
  };

  const releasesStatus = queries.releases.isError
    ? "error"
    : queries.releases.data
      ? "ok"
      : board === null
        ? "idle"
        : "loading";

  const baseSituation: Situation = {
    ...emptySituation(settings),
    boards: queries.boards.data ?? [],
    selectedMaker,
    releases: { status: releasesStatus, data: queries.releases.data, error: queries.releases.error },
    chosenVersion,
    wifiCurrent: queries.wifi.data?.current ?? null,
    peers: queries.tailscale.data?.peers ?? [],
    detectedKeys: queries.sshKeys.data ?? [],
    tangRows,
    recoverySaved,
    cloudAccount: typeof queries.cloudAccount.data === "string" ? queries.cloudAccount.data : null,
    restore,
    backups: queries.backups.data ?? [],
    devices: queries.devices.data ?? [],
    chosenPath,
  };

  // The daemon-package question is asked once per image: the release version for Velmora OS
  // (once a version is picked or the operator has moved on), the file name for a local image.
  const release = chosenRelease(baseSituation);
  const velmoradImage = settings.useLocalImage
    ? settings.localImagePath
      ? fileName(settings.localImagePath)
      : null
    : release && (chosenVersion !== null || stepNumber[step] > 1)
      ? release.version
      : null;
  const velmorad = useQuery({
    queryKey: ["velmorad", velmoradImage],
    queryFn: velmoradOf(velmoradImage ?? ""),
    enabled: velmoradImage !== null,
    // Asked again each time its image comes back into use: the package server may have a newer
    // daemon by then.
    staleTime: 0,
    gcTime: Infinity,
  });
  const situation: Situation = { ...baseSituation, velmorad: velmorad.data };

  // Background download of the chosen release, once the operator has settled on it.
  const preDownloadActive = !settings.useLocalImage && release !== null && (chosenVersion !== null || stepNumber[step] > 1);
  const preDownload = usePreDownload(client, settings.useLocalImage ? null : release, preDownloadActive);

  // Step reporting and the one-time start events.
  useEffect(() => {
    ch.trackEvent("app_start");
  }, []);
  useEffect(() => {
    ch.trackEvent("step_view", { step: stepViewName[step] });
  }, [step]);
  useReportOnChange(releaseErrorText(queries.releases, release !== null), (error) =>
    ch.trackEvent("releases_failed", { error }),
  );
  // While the storage step is current (a fleet view over it included); shown again, it reports again.
  useReportOnChange(step === "storage" ? (queries.devices.data?.length ?? 0) : null, (count) =>
    ch.trackEvent("devices_listed", { count }),
  );

  useEffect(
    () =>
      ch.subscribeAll({
        downloadProgress: (p) => {
          setDownloadProgress(p);
          flow.onDownloadPayload(p);
        },
        flashProgress: (p) => flow.onFlashPayload(p),
        backupsChanged: () => void client.invalidateQueries({ queryKey: ["backups"] }),
        // Answered one at a time from the newest controls, so the view is never older than the screen.
        debugRequest: (r) => {
          const answer = answerDebugRequest(r?.request, debugControls.current!);
          void ch.debugReply(r?.id, answer).catch(() => undefined);
        },
      }),
    [client, flow.onDownloadPayload, flow.onFlashPayload],
  );

  const goStep = useCallback((s: SetupStep) => {
    setFleet(null);
    setStep(s);
  }, []);

  const retestTangServers = useCallback((urls: readonly string[]) => {
    if (urls.length === 0) {
      setTangRows([{ url: "", adv: "" }]);
      return;
    }
    setTangRows(urls.map((url) => ({ url, adv: "" })));
    void Promise.all(urls.map((url) => ch.fetchTangAdv(url).then((adv) => adv, () => ""))).then((advs) =>
      setTangRows(urls.map((url, i) => ({ url, adv: typeof advs[i] === "string" ? advs[i]! : "" }))),
    );
  }, []);

  const tangRowsRef = useRef(tangRows);
  tangRowsRef.current = tangRows;

  const refillIfEmpty = useCallback(() => {
    const urls = settingsRef.current.tangUrls;
    if (urls.length > 0 && !tangRowsRef.current.some((r) => r.url.trim() !== "")) retestTangServers(urls);
  }, [retestTangServers]);

  const setEncryption = useCallback(
    (on: boolean) => {
      void update({ encryption: on });
      if (on) refillIfEmpty();
      else setRecoverySaved(false);
    },
    [update, refillIfEmpty],
  );

  // Saved key servers come back tested once the settings are first read with encryption on.
  const refilledAtStart = useRef(false);
  useEffect(() => {
    if (!loaded || refilledAtStart.current) return;
    refilledAtStart.current = true;
    if (settings.encryption) refillIfEmpty();
  }, [loaded, settings.encryption, refillIfEmpty]);

  const restoreRef = useRef(restore);
  restoreRef.current = restore;
  const backupsRef = useRef(queries.backups.data ?? []);
  backupsRef.current = queries.backups.data ?? [];
  const applyRestoreChoice = useCallback(
    (choice: RestoreState | null) => {
      const { patch, applied } = restoreChoiceOutcome(restoreRef.current, choice, backupsRef.current);
      restoreRef.current = choice;
      setRestore(choice);
      void update(patch);
      if (applied?.encryption && applied.encryption.threshold > 0) retestTangServers(applied.encryption.tangUrls);
    },
    [update, retestTangServers],
  );

  const chooseBoard = useCallback(
    (id: string) => {
      const b = (queries.boards.data ?? []).find((x) => x.id === id);
      if (!b || id === settingsRef.current.board) return;
      setChosenVersion(null);
      void update({ board: id, noWifi: !b.builtinWifi });
    },
    [queries.boards.data, update],
  );

  const pickLocalImage = useCallback(() => {
    void ch.pickImageFile().then(
      (path) => {
        if (path !== null) void update({ localImagePath: path, useLocalImage: true });
      },
      () => undefined,
    );
  }, [update]);

  const runFix = useCallback(
    (fix: Fix) => {
      if (fix.kind === "focus") focusField(fix.field);
      else if (fix.kind === "pickImage") pickLocalImage();
      else goStep(fix.step);
    },
    [goStep, pickLocalImage],
  );

  const problemsNow = writeProblems(situation);
  // A second Write while a run is pending does nothing; so does one with problems left.
  const startWrite = () => {
    if (problemsNow.length > 0 || flow.pending) return;
    const job = buildWriteJob({ situation, wifiCountry: queries.wifi.data?.country ?? null, recoveryKey });
    setFleet(null);
    setStep("write");
    flow.start(job);
  };

  // A retry is a start like the Write button's: the write step in view, no fleet view over it.
  const stepRef = useRef(step);
  stepRef.current = step;
  const { retry: retryFlow, stillShows } = flow;
  const retry = useCallback(() => {
    setFleet(null);
    setStep("write");
    retryFlow();
  }, [retryFlow]);
  // A sign-in started on the Signed-out screen may complete long after: it writes only while
  // that screen still stands (a fleet view may lie over it); otherwise it only signed in.
  const retryAfterSignIn = useCallback(
    (shown: RunState) => {
      if (stepRef.current === "write" && stillShows(shown)) retry();
    },
    [retry, stillShows],
  );

  const signedOutScreen = whichEndScreen(flow, situation.cloudAccount) === "signedOut";
  const changeSettings = (to?: SetupStep) => {
    flow.forget();
    void client.invalidateQueries({ queryKey: ["block-devices"] });
    goStep(to ?? (signedOutScreen ? "access" : "storage"));
  };
  const flashAnother = () => {
    restoreRef.current = null;
    setRestore(null);
    const used = hostnamesInUse(situation.peers, settingsRef.current.flashedHostnames);
    // From the name the last card got: a default name is worked out anew from the used names,
    // which now hold that card's name too.
    const last = flow.lastJob?.hostname ?? shownHostname(situation);
    void update({ hostname: nextFreeHostname(last, used) });
    changeSettings("os");
  };

  const api: AppApi = {
    settings, loaded, update, situation, step, fleet, writing, run, goStep, setFleet, runFix, queries,
    setChosenVersion, setSelectedMaker, chooseBoard, pickLocalImage, setTangRows, retestTangServers, setEncryption,
    recoveryKey, setRecoverySaved, applyRestoreChoice, setChosenPath, startWrite, downloadProgress, preDownload,
    flow, retry, retryAfterSignIn, changeSettings: () => changeSettings(), flashAnother,
  };

  const showConsent = fleet === null && loaded && settings.telemetry === null;
  const mainKey = fleet ?? (showConsent ? "consent" : step);

  const view = debugView({
    page: mainKey,
    situation,
    status: statusLine(run, step, problemsNow.length),
    progress: flow.progress,
    writing,
    written: flow.run.state === "succeeded",
    error: flow.run.state === "failed" ? redactSecrets(ch.errorText(flow.run.error, FLASH_FAILED_FALLBACK), jobSecrets(flow.lastJob)) : null,
  });
  debugControls.current = {
    view,
    consent: (share) => answerDiagnostics(update, share),
    goto: (page) => (page === "devices" || page === "cloud" ? setFleet(page) : goStep(page)),
    board: chooseBoard,
    version: setChosenVersion,
    disk: setChosenPath,
    text: (key, value) => void update(key === "authKey" ? authKeyPatch(value) : { [key]: value }),
    toggle: (key, value) => {
      if (key === "encryption") setEncryption(value);
      else if (key === "fightMode") void update(value ? { fightMode: true, remoteAccess: true } : { fightMode: false });
      else void update({ [key]: value });
    },
    sshMode: (mode) => void update({ sshMode: mode }),
    flash: startWrite,
    cancel: () => void flow.cancel(),
  };

  return (
    <AppContext.Provider value={api}>
      <div className="app">
        <UpdateBanner writing={writing} />
        <div className="app-row">
          <Sidebar writeProblemCount={problemsNow.length} />
          <main className="main" key={mainKey}>
            <MainArea page={mainKey} />
          </main>
        </div>
      </div>
    </AppContext.Provider>
  );
}
