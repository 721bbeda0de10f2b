// The five setup steps after a successful write: they find the new drone on its own (local
// network, hotspot or tailnet) and lead on to its setup in the drone's web application.
import { useEffect, useState, type ReactNode } from "react";
import { errorText, joinWifi, openUrl, trackEvent } from "../channel";
import { DEFAULT_PI_PASSWORD } from "../rules/summary";
import { chosenBoard, fightOn, rejoinsTailnet, usedAuthKey } from "../rules/situation";
import { useApp } from "../shell/appContext";
import { CopyButton } from "../ui/controls";
import { CheckIcon, Spinner } from "../ui/icons";
import { BOARD_NOTES_URL } from "../write/links";
import { isBoardTarget, type WriteJob, type WriteResult } from "../write/types";
import {
  deviceAppUrl, lookingHints, notShowingUpMinutes, notShowingUpTips, type FinderInputs, type FoundDevice,
} from "./finderLogic";
import { TailscalePanel } from "./TailscalePanel";
import { useFoundDevice } from "./useFoundDevice";
import { useRunState, type RunScope } from "../write/runScope";

// The OS image's own password, which the drone's hotspot uses too.
export const HOTSPOT_PASSWORD = DEFAULT_PI_PASSWORD;

type Marker = "done" | "current" | "waiting" | "todo";

function Step({ n, marker, title, children }: { n: number; marker: Marker; title: string; children?: ReactNode }) {
  return (
    <li className={`finder-step finder-${marker}`} data-marker={marker}>
      <span className="finder-marker" aria-label={marker === "done" ? `Step ${n} done` : `Step ${n}`}>
        {marker === "done" ? <CheckIcon size={14} /> : marker === "waiting" ? <Spinner /> : n}
      </span>
      <div className="finder-body">
        <p className="finder-title">{title}</p>
        {children}
      </div>
    </li>
  );
}

const open = (url: string) => void openUrl(url).catch(() => undefined);

function DeviceLink({ found, page }: { found: FoundDevice; page: string }) {
  return (
    <button type="button" className="link" onClick={() => open(deviceAppUrl(found.url, page))}>
      the device page
    </button>
  );
}

function HotspotJoin({ hostname, scope }: { hostname: string; scope: RunScope }) {
  const [{ joining, error }, setJoin] = useRunState<{ joining: boolean; error: string | null }>(scope, "hotspot-join", {
    joining: false,
    error: null,
  });
  const join = () => {
    trackEvent("hotspot_join_attempt");
    setJoin({ joining: true, error: null });
    joinWifi(hostname, HOTSPOT_PASSWORD).then(
      () => setJoin({ joining: false, error: null }),
      (e: unknown) => {
        const text = errorText(e, "Could not join the hotspot.");
        trackEvent("hotspot_join_failed", { error: text });
        setJoin({ joining: false, error: text });
      },
    );
  };
  return (
    <div className="stack-sm" data-testid="hotspot-hint">
      <p className="muted">
        If it couldn't find your WiFi it starts a hotspot named <code className="mono">{hostname}</code> (password{" "}
        <code className="mono">{HOTSPOT_PASSWORD}</code>) — joining it moves this computer off your network.
      </p>
      <p className="row">
        <button type="button" className="btn btn-secondary btn-sm" disabled={joining} onClick={join}>
          {joining && <Spinner />} Join its hotspot
        </button>
        {error !== null && <span className="hint hint-error">{error}</span>}
      </p>
    </div>
  );
}

export function Finder({ job, result }: { job: WriteJob; result: WriteResult }) {
  const app = useApp();
  const s = app.situation;
  const backup = job.restore ? (s.backups.find((b) => b.id === job.restore!.backup) ?? null) : null;
  const rejoins = rejoinsTailnet(s);
  const inputs: FinderInputs = {
    hostname: job.hostname,
    board: isBoardTarget(job.targetDisk),
    remoteEnrolled: rejoins || usedAuthKey(s).trim() !== "",
    fightMode: fightOn(s),
    noWifi: s.settings.noWifi,
    restore: backup ? { host: backup.hostname, rejoins: job.restore!.sameDrone && backup.card?.tailnetNode === true } : null,
    knownBoard: job.sourceKind === "velmora" ? chosenBoard(s) : null,
  };
  const local = app.queries.tailscale.data;
  const scope = app.flow.scope;
  const { found, hotspotHint, shownAt } = useFoundDevice(scope, job.hostname, inputs.fightMode, inputs.restore?.rejoins ?? false, local);

  // Counted from when the Written screen first appeared, not from this page's latest showing.
  const minutes = notShowingUpMinutes(inputs.restore !== null);
  const lateAt = shownAt + minutes * 60_000;
  const [late, setLate] = useState(() => Date.now() >= lateAt);
  useEffect(() => {
    const left = lateAt - Date.now();
    if (left <= 0) {
      setLate(true);
      return;
    }
    const timer = window.setTimeout(() => setLate(true), left);
    return () => window.clearTimeout(timer);
  }, [lateAt]);

  const host = job.hostname;
  const cloud = result.cloud;
  return (
    <section className="card finder" aria-label="Setup steps after writing" data-testid="finder">
      <ol className="finder-steps">
        <Step n={1} marker="done" title={inputs.board ? "Velmora OS installed" : "Card written and checked"} />
        {inputs.board ? (
          <Step n={2} marker="done" title="Board restarting into Velmora OS" />
        ) : (
          <Step n={2} marker={found ? "done" : "current"} title={found ? "Card in the drone and powered on" : "Put the card in the drone and power it on"} />
        )}
        {found ? (
          <Step n={3} marker="done" title={`${host} is online`}>
            <CopyButton text={found.address} label={`Copy ${found.address}`}>
              {found.address}
            </CopyButton>
            {found.note !== "" && <p className="muted small" data-testid="found-note">{found.note}</p>}
          </Step>
        ) : (
          <Step n={3} marker="waiting" title={`Looking for ${host}…`}>
            {lookingHints(inputs).map((h) => (
              <p key={h} className="muted small" data-testid="looking-hint">{h}</p>
            ))}
            {hotspotHint && <HotspotJoin hostname={host} scope={scope} />}
            {late && (
              <div className="stack-sm" data-testid="not-showing-up">
                <p className="strong">{`Still not here after ${minutes} minutes?`}</p>
                <ul>
                  {notShowingUpTips(inputs).map((t, i) => (
                    <li key={i}>
                      {"text" in t ? t.text : (
                        <button type="button" className="link" onClick={() => open(BOARD_NOTES_URL)}>Setup notes for each board</button>
                      )}
                    </li>
                  ))}
                </ul>
              </div>
            )}
          </Step>
        )}
        {cloud && "account" in cloud ? (
          <Step n={4} marker="done" title={`Linked to ${cloud.account}`}>
            <p className="muted small">It signs in to Velmora Cloud on its first start.</p>
          </Step>
        ) : (
          <Step n={4} marker={found ? "current" : "todo"} title="Connect it to your Velmora account">
            <p className="muted small">
              {cloud && "error" in cloud ? `Linking it while writing failed: ${cloud.error}. ` : ""}
              Do it from{" "}
              {found ? <DeviceLink found={found} page="/settings/device" /> : "the device page, once it's online"}.
            </p>
          </Step>
        )}
        <Step n={5} marker={found ? "current" : "todo"} title={`Finish setting up ${host}`}>
          <p className="muted small">
            Add a camera on {found ? <DeviceLink found={found} page="/streaming" /> : "the device page"}, then the flight controller, and you're flying.
          </p>
          {found && (
            <div className="stack-sm" data-testid="continue">
              <button
                type="button"
                className="btn btn-primary"
                onClick={() => {
                  trackEvent("setup_continue_click", { via: found.via });
                  open(deviceAppUrl(found.url, "/setup"));
                }}
              >
                Continue setup
              </button>
              <p className="muted small">{`Opens ${host} in your browser. Nothing to install.`}</p>
              {found.via === "lan" && <TailscalePanel url={found.url} local={local} />}
            </div>
          )}
        </Step>
      </ol>
    </section>
  );
}
