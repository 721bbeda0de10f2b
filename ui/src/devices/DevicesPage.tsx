// The Devices fleet view: drones on the tailnet whose daemon answers, their backups by hand and
// in the background, and the backups kept on this computer. Host names, DNS names and error
// texts come from drones and are rendered as React text only.
import { useState } from "react";
import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import * as ch from "../channel";
import type { BackupSummary, TailnetPeer } from "../channel/types";
import { ageText, dateTimeText } from "../rules/format";
import { useApp } from "../shell/appContext";
import { StepPage } from "../shell/StepPage";
import { ConfirmButtons, CopyButton, Section, Switch } from "../ui/controls";
import { CheckIcon, LinkIcon, RefreshIcon, Spinner } from "../ui/icons";
import { TAILSCALE_GUIDE_URL } from "../write/links";
import { PROBE_FRESH_MS, deviceLists, deviceUrl, lastBackupOf, summaryText, trayWord } from "./deviceLists";

const BACKUPS_KEY = ["backups"] as const;
const openGuide = () => void ch.openUrl(TAILSCALE_GUIDE_URL).catch(() => undefined);
// Made outside the page, so that a kept entry holds its URLs and nothing of the render.
const probeOf = (urls: string[]) => () => ch.probeDevices(urls);
// An empty backend text is shown as it is; the fallback is for failures that carry no text.
const failText = (e: unknown, fallback: string) => ch.errorText(e, fallback);

export function DevicesPage() {
  const app = useApp();
  const client = useQueryClient();
  const tray = trayWord(navigator.userAgent);
  const status = app.queries.tailscale.data;
  const candidates = deviceLists(status, null).candidates;
  const urls = candidates.map(deviceUrl);
  const probe = useQuery({
    queryKey: ["velmora-devices", urls],
    queryFn: probeOf(urls),
    enabled: urls.length > 0,
    staleTime: PROBE_FRESH_MS,
    // Every new set of online drones is a new entry: an old one goes once nothing shows it.
    placeholderData: keepPreviousData,
  });
  const backupsQ = useQuery({ queryKey: BACKUPS_KEY, queryFn: ch.listBackups, staleTime: 0, refetchOnMount: "always", gcTime: Infinity });
  const backups = Array.isArray(backupsQ.data) ? backupsQ.data : [];
  const answered = Array.isArray(probe.data) ? probe.data : probe.isError ? [] : null;
  const lists = deviceLists(status, answered);
  const summary = summaryText(lists);
  const refreshBackups = () => void client.invalidateQueries({ queryKey: BACKUPS_KEY });
  const background = useBackgroundChange(tray);

  const refresh = () => {
    void client.invalidateQueries({ queryKey: ["local-tailscale"] });
    if (urls.length > 0) void probe.refetch();
  };

  let main;
  if (!status) main = <p className="muted">Checking Tailscale…</p>;
  else if (!status.installed)
    main = (
      <div className="card fleet-empty">
        <p>Tailscale isn't installed on this computer, so there is no tailnet to look at.</p>
        <button type="button" className="btn btn-secondary btn-sm" onClick={openGuide}>
          Get Tailscale
        </button>
      </div>
    );
  else if (!status.running)
    main = (
      <div className="card fleet-empty">
        <p>Tailscale isn't signed in on this computer. Sign in to see your devices.</p>
        <button type="button" className="btn btn-secondary btn-sm" onClick={openGuide}>
          How to sign in
        </button>
      </div>
    );
  else if (candidates.length > 0 && answered === null)
    main = (
      <p className="row muted">
        <Spinner />
        Looking for Velmora devices…
      </p>
    );
  else if (lists.answering.length === 0)
    main = (
      <div className="card fleet-empty" data-testid="no-devices">
        <p className="strong">No Velmora device is answering right now.</p>
        <p className="muted">{summary ?? "Your tailnet has no other machines yet."}</p>
        <div className="row">
          <button type="button" className="btn btn-primary btn-sm" onClick={() => app.goStep("os")}>
            Flash a card
          </button>
          <button type="button" className="btn btn-secondary btn-sm" onClick={openGuide}>
            Why isn't my device here?
          </button>
        </div>
      </div>
    );
  else
    main = (
      <>
        <ul className="fleet-list" aria-label="Devices">
          {lists.answering.map((p) => (
            <DeviceRow key={p.dnsName} peer={p} last={lastBackupOf(p.hostName, backups)} onBackedUp={refreshBackups} />
          ))}
        </ul>
        {summary !== null && <p className="muted small" data-testid="device-summary">{summary}</p>}
      </>
    );

  const probing = probe.isFetching;
  return (
    <StepPage
      title="Devices"
      description="Velmora devices answering on your tailnet, reachable from anywhere. Rechecked every few seconds."
      action={
        <button type="button" className="btn btn-secondary btn-sm" disabled={probing} onClick={refresh}>
          <span className={probing ? "spin row" : "row"}>
            <RefreshIcon />
          </span>
          Refresh
        </button>
      }
    >
      <div className="stack">
        {app.settings.backgroundBackups === null && backups.length > 0 && (
          <div className="card fleet-prompt" data-testid="background-prompt">
            <p>{`Keep backing up your drones in the background? It starts with your computer and lives in the ${tray}.`}</p>
            <div className="row">
              <button type="button" className="btn btn-primary btn-sm" disabled={background.pending !== null} onClick={() => background.change(true, "prompt")}>
                {background.pending !== null && <Spinner />}
                Turn on
              </button>
              <button type="button" className="btn btn-secondary btn-sm" disabled={background.pending !== null} onClick={() => void app.update({ backgroundBackups: false })}>
                Not now
              </button>
            </div>
            {background.promptError !== null && <p className="hint hint-error wrap" role="alert">{background.promptError}</p>}
          </div>
        )}
        {main}
        <Section
          title="Saved backups"
          description="Kept on this computer only — they hold the drone's WiFi passwords and tailnet identity. Each drone on your tailnet is backed up once a day while the Flasher runs, keeping its newest 5."
          aside={
            <label className="row small fleet-switch">
              <span>In the background</span>
              <Switch
                label="Keep backing up drones in the background"
                checked={background.pending ?? app.settings.backgroundBackups === true}
                disabled={background.pending !== null}
                onChange={(on) => background.change(on, "switch")}
              />
            </label>
          }
        >
          {background.switchError !== null && <p className="hint hint-error wrap" role="alert">{background.switchError}</p>}
          {background.note !== null && <p className="hint" data-testid="tray-note">{background.note}</p>}
          {backups.length === 0 ? (
            <p className="muted">No backups yet. Back up a device above to keep its settings.</p>
          ) : (
            <ul className="fleet-list" aria-label="Saved backups">
              {backups.map((b) => (
                <BackupRow key={b.id} backup={b} onChanged={refreshBackups} />
              ))}
            </ul>
          )}
        </Section>
      </div>
    </StepPage>
  );
}

// The background change of the switch and the prompt: telemetry, the backend, then the setting.
function useBackgroundChange(tray: string) {
  const app = useApp();
  const [pending, setPending] = useState<boolean | null>(null);
  const [switchError, setSwitchError] = useState<string | null>(null);
  const [promptError, setPromptError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const change = (on: boolean, from: "switch" | "prompt") => {
    setPending(on);
    setSwitchError(null);
    setPromptError(null);
    setNote(null);
    ch.trackEvent("background_backups", { on });
    ch.setBackgroundBackups(on)
      .then(async (trayShown) => {
        await app.update({ backgroundBackups: on });
        if (on && trayShown === false) setNote(`No ${tray} here, so closing the window minimizes it instead.`);
      })
      .catch((e: unknown) => {
        if (from === "prompt") setPromptError(failText(e, "Couldn't turn background backups on."));
        else setSwitchError(failText(e, "Couldn't change background backups."));
      })
      .finally(() => setPending(null));
  };
  return { pending, switchError, promptError, note, change };
}

function DeviceRow({ peer, last, onBackedUp }: { peer: TailnetPeer; last: BackupSummary | null; onBackedUp(): void }) {
  const [state, setState] = useState<"idle" | "running" | "done">("idle");
  const [error, setError] = useState<string | null>(null);
  const url = deviceUrl(peer);
  const backUp = () => {
    setState("running");
    setError(null);
    ch.trackEvent("device_backup");
    ch.backupDevice(url).then(
      () => {
        setState("done");
        onBackedUp();
      },
      (e: unknown) => {
        setState("idle");
        setError(failText(e, "The backup failed."));
      },
    );
  };
  const open = () => {
    ch.trackEvent("device_open_from_list");
    void ch.openDeviceWindow(url, peer.hostName).catch(() => undefined);
  };
  return (
    <li className="fleet-row" data-testid="device-row">
      <div className="fleet-row-main">
        <span className="dot dot-green" role="img" aria-label="Online" />
        <div className="fleet-row-text">
          <div className="fleet-row-title">
            <span className="strong wrap">{peer.hostName}</span>
            {peer.sameTailnet === false && (
              <span className="muted" title="Shared from another tailnet">
                <LinkIcon size={13} label="Shared from another tailnet" />
              </span>
            )}
          </div>
          <div className="row small">
            <span className="mono muted wrap">{peer.dnsName}</span>
            <CopyButton text={peer.dnsName} label="Copy the DNS name" />
          </div>
          <div className="muted small" data-testid="backup-age">
            {last ? `Backed up ${ageText(last.created, Date.now())}` : "Never backed up"}
          </div>
        </div>
        <div className="fleet-row-buttons">
          <button type="button" className="btn btn-secondary btn-sm" disabled={state === "running"} onClick={backUp}>
            {state === "running" ? <Spinner /> : state === "done" ? <CheckIcon /> : null}
            {state === "running" ? "Backing up…" : state === "done" ? "Backed up" : "Back up settings"}
          </button>
          <button type="button" className="btn btn-secondary btn-sm" onClick={open}>
            Open
          </button>
        </div>
      </div>
      {error !== null && <p className="hint hint-error wrap" role="alert">{error}</p>}
    </li>
  );
}

function BackupRow({ backup, onChanged }: { backup: BackupSummary; onChanged(): void }) {
  const app = useApp();
  const [confirming, setConfirming] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const remove = () => {
    setRunning(true);
    setError(null);
    void ch
      .deleteBackup(backup.id)
      .then(
        () => undefined,
        (e: unknown) => setError(failText(e, "Couldn't delete the backup.")),
      )
      .finally(() => {
        setRunning(false);
        setConfirming(false);
        onChanged();
      });
  };
  const restore = () => {
    ch.trackEvent("backup_restore_from_list");
    app.applyRestoreChoice({ backup: backup.id, sameDrone: null });
    app.goStep("network");
  };
  return (
    <li className="fleet-row" data-testid="backup-row">
      <div className="fleet-row-main">
        <div className="fleet-row-text">
          <span className="strong wrap">{backup.hostname}</span>
          <span className="muted small">{`Backed up ${dateTimeText(backup.created)}`}</span>
        </div>
        <div className="fleet-row-buttons">
          {confirming ? (
            <ConfirmButtons label="Delete backup" running={running} onCancel={() => setConfirming(false)} onConfirm={remove} />
          ) : (
            <>
              <button type="button" className="btn btn-secondary btn-sm" aria-label={`Delete the ${backup.hostname} backup`} onClick={() => setConfirming(true)}>
                Delete
              </button>
              <button type="button" className="btn btn-secondary btn-sm" onClick={restore}>
                Restore onto a card
              </button>
            </>
          )}
        </div>
      </div>
      {error !== null && <p className="hint hint-error wrap" role="alert">{error}</p>}
    </li>
  );
}
