// Step 5: the progress of a pending write, and its end screens.
import { errorText, openUrl, revealEventLog, trackEvent } from "../channel";
import { CloudSignInButton } from "../shell/CloudSignInButton";
import { StepPage } from "../shell/StepPage";
import { useApp } from "../shell/appContext";
import { CheckIcon, WarningIcon } from "../ui/icons";
import { whichEndScreen } from "./endScreen";
import { QGC_DOWNLOAD_URL } from "./links";
import { progressScreen } from "./progress";
import { RecoveryPanel } from "./RecoveryPanel";
import { RetirePanel } from "./RetirePanel";
import { Finder } from "../finder/Finder";
import { jobSecrets, redactSecrets } from "./redact";
import { FLASH_FAILED_FALLBACK, isBoardTarget, type WriteResult } from "./types";

function EndIcon({ ok }: { ok: boolean }) {
  return (
    <div className={`end-icon ${ok ? "end-ok" : "end-error"}`} aria-hidden>
      {ok ? <CheckIcon size={28} /> : <WarningIcon size={28} />}
    </div>
  );
}

function ProgressView({ board }: { board: boolean }) {
  const app = useApp();
  const p = progressScreen(app.flow.progress, board);
  return (
    <div className="write-progress" data-testid="write-progress">
      <div className={`ring ring-${p.icon}`} aria-hidden>
        <span className="ring-dot" />
      </div>
      {p.stepLabel && <p className="write-step-label" data-testid="write-step-label">{p.stepLabel}</p>}
      <h2 className="write-title" data-testid="write-title">{p.title}</h2>
      <p className="muted" data-testid="write-subtitle">{p.subtitle}</p>
      <div
        className={`bar ${p.determinate ? "bar-determinate" : "bar-endless"}`}
        role="progressbar"
        aria-label={p.title}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={p.determinate ? p.percent : undefined}
        data-testid="write-bar"
      >
        <span className="bar-fill" style={p.determinate ? { width: `${p.percent}%` } : undefined} />
      </div>
      <div className="bar-line">
        <span data-testid="write-percent">{p.determinate ? `${p.percent}%` : "Working…"}</span>
        {p.detail !== "" && <span data-testid="write-detail">{p.detail}</span>}
      </div>
      <button type="button" className="btn btn-secondary" onClick={() => app.flow.cancel()}>
        Cancel
      </button>
    </div>
  );
}

function WrittenView({ result, board }: { result: WriteResult; board: boolean }) {
  const app = useApp();
  const job = app.flow.lastJob!;
  const skip = typeof result.velmorad === "object" && "skipped" in result.velmorad ? result.velmorad.skipped : null;
  return (
    <div className="end-screen" data-testid="end-written">
      <EndIcon ok />
      <h2 className="end-title">{board ? "Velmora OS installed" : "Card ready"}</h2>
      <p className="muted">{`A few more steps and ${job.hostname} is flying.`}</p>
      {skip !== null && (
        <p className="note" data-testid="velmorad-note">
          {`velmorad wasn't added: ${skip}. The card will use the velmorad version built into the image.`}
        </p>
      )}
      {result.encryption && <RecoveryPanel hostname={job.hostname} encryption={result.encryption} />}
      <Finder job={job} result={result} />
      <RetirePanel job={job} result={result} />
      <button type="button" className="btn btn-primary btn-lg" onClick={app.flashAnother}>
        Flash another
      </button>
      <button
        type="button"
        className="link small"
        onClick={() => {
          trackEvent("qgc_download_click");
          void openUrl(QGC_DOWNLOAD_URL).catch(() => undefined);
        }}
      >
        Prefer a desktop app? Get Velmora QGroundControl
      </button>
    </div>
  );
}

export function WritePage() {
  const app = useApp();
  const flow = app.flow;
  const board = isBoardTarget(flow.lastJob?.targetDisk);
  const screen = whichEndScreen(flow, app.situation.cloudAccount);
  const where = board ? "the board" : "the SD card";
  const noJob = flow.lastJob === null;
  // The run this screen shows, for a sign-in started from it that completes later.
  const shown = flow.run;

  let body;
  if (screen === null) body = <ProgressView board={board} />;
  else if (screen === "written" && flow.run.state === "succeeded") body = <WrittenView result={flow.run.result} board={board} />;
  else if (screen === "stopped")
    body = (
      <div className="end-screen" data-testid="end-stopped">
        <EndIcon ok={false} />
        <h2 className="end-title">Stopped</h2>
        <p className="muted">
          {flow.cardTouched
            ? `You cancelled the write. ${board ? "The board" : "The card"} is partly written and won't boot, so flash it again before using it.`
            : `You cancelled before the write started. Nothing was written to ${where}.`}
        </p>
        <div className="end-buttons">
          <button type="button" className="btn btn-primary" disabled={noJob} onClick={app.retry}>Write again</button>
          <button type="button" className="btn btn-secondary" onClick={app.changeSettings}>Change settings</button>
        </div>
      </div>
    );
  else if (screen === "signedOut")
    body = (
      <div className="end-screen" data-testid="end-signed-out">
        <EndIcon ok={false} />
        <h2 className="end-title">Sign in to Velmora Cloud</h2>
        <p className="muted">
          Your Velmora Cloud sign-in ended before the write started, so nothing was written to the SD card. Sign in and the write starts again.
        </p>
        <div className="end-buttons">
          <CloudSignInButton large onSignedIn={() => app.retryAfterSignIn(shown)} />
          <button type="button" className="btn btn-secondary" onClick={app.changeSettings}>Change settings</button>
        </div>
      </div>
    );
  else {
    const error = flow.run.state === "failed" ? flow.run.error : undefined;
    const text = redactSecrets(errorText(error, FLASH_FAILED_FALLBACK), jobSecrets(flow.lastJob));
    body = (
      <div className="end-screen" data-testid="end-failed">
        <EndIcon ok={false} />
        <h2 className="end-title">Flash failed</h2>
        <p className="muted">
          {flow.cardTouched
            ? `Something went wrong while writing ${where}. It is partly written and won't boot, so flash it again before using it.`
            : `Something went wrong before the write started. Nothing was written to ${where}.`}
        </p>
        <div className="error-details" role="group" aria-labelledby="error-details-title">
          <p id="error-details-title" className="error-details-title">Error details</p>
          <pre className="error-text" data-testid="error-text">{text}</pre>
        </div>
        <div className="end-buttons">
          <button type="button" className="btn btn-primary" disabled={noJob} onClick={app.retry}>Try again</button>
          <button type="button" className="btn btn-secondary" onClick={app.changeSettings}>Change settings</button>
          <button type="button" className="btn btn-ghost" onClick={() => void revealEventLog().catch(() => undefined)}>Show diagnostics</button>
        </div>
      </div>
    );
  }
  return <StepPage title={screen === null ? "Writing" : "Write"}>{body}</StepPage>;
}
