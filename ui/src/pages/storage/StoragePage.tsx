// Step 4: where the card is written, what goes on it, and the Write button.
import { writeProblems } from "../../rules/problems";
import {
  chosenBoard, chosenTarget, requiredBytes, targetFitsBoard, tooSmall, usbFamily,
} from "../../rules/situation";
import { summaryRows } from "../../rules/summary";
import { cloudLinkOn } from "../../settings/settings";
import { useApp } from "../../shell/appContext";
import { CloudSignInButton } from "../../shell/CloudSignInButton";
import { StepPage } from "../../shell/StepPage";
import { Alert, FromBackup, Switch } from "../../ui/controls";
import { SdCardIcon, Spinner, UsbIcon, WarningIcon } from "../../ui/icons";

export function StoragePage() {
  const app = useApp();
  const s = app.situation;
  const st = app.settings;
  const board = chosenBoard(s);
  const boardName = board?.name ?? "board";
  const family = usbFamily(board);
  const devicesQ = app.queries.devices;
  const devices = s.devices;
  const required = requiredBytes(s);
  const target = chosenTarget(s);
  const usbTarget = target?.path.startsWith("usb:") ?? false;
  const account = s.cloudAccount;
  const sameDrone = s.restore?.sameDrone === true;
  const linkOn = cloudLinkOn(st);
  const fittingUsb = devices.some((d) => d.path.startsWith("usb:") && targetFitsBoard(d.path, board));
  const running = (app.queries.runningBoards.data ?? []).length > 0;

  const problems = writeProblems(s);
  const rows = summaryRows(s);

  let cloudValue: string;
  if (account === null) cloudValue = "Off · sign in to link it to your account";
  else if (usbTarget) cloudValue = "Off · connect it from its device page";
  else if (sameDrone) cloudValue = "Keeps the link from the backup";
  else if (linkOn) cloudValue = `Links to ${account} on first start`;
  else cloudValue = "Off";

  return (
    <StepPage
      title="Storage"
      description={
        family
          ? "Insert an SD card, or connect the board in flashing mode. It shows up here on its own. Check the settings below, then write."
          : "Insert your SD card and it'll show up here on its own. Check the settings below, then write."
      }
      back={{ onClick: () => app.goStep("access") }}
      next={{ label: usbTarget ? `Write to ${boardName}` : "Flash SD Card", problems, onNext: app.startWrite }}
      beforeNext={
        target &&
        (usbTarget ? (
          <Alert tone="warn" title={`Replace everything on the ${boardName}'s built-in storage?`}>
            Whatever system is on it now is erased. This cannot be undone. Keep the board plugged in until the write finishes.
          </Alert>
        ) : (
          <Alert tone="warn" title={`Erase ${target.name} · ${target.size_human}?`}>
            {`Everything on ${target.path} is overwritten. This cannot be undone. You'll be asked for your password before the write starts — stay nearby.`}
          </Alert>
        ))
      }
    >
      <div className="stack" data-testid="targets">
        {devices.length === 0 ? (
          <p className="muted">
            {devicesQ.isPending
              ? "Scanning for storage devices…"
              : family
                ? "Insert an SD card, or connect the board in flashing mode, and it'll show up here."
                : "Insert an SD card and it'll show up here."}
          </p>
        ) : (
          <div className="grid grid-2" role="group" aria-label="Targets">
            {devices.map((d) => {
              const usb = d.path.startsWith("usb:");
              const fits = targetFitsBoard(d.path, board);
              const small = tooSmall(d, required);
              const selected = target?.path === d.path;
              return (
                <button
                  key={d.path}
                  type="button"
                  data-path={d.path}
                  className={`choice-card target-card${selected ? " selected" : ""}`}
                  aria-pressed={selected}
                  disabled={small || !fits}
                  onClick={() => app.setChosenPath(d.path)}
                >
                  <span className="target-icon">{usb ? <UsbIcon size={22} /> : <SdCardIcon size={22} />}</span>
                  <span className="choice-text">
                    <span className="choice-title">{usb && fits ? `${boardName}, built-in storage` : d.name}</span>
                    <span className="choice-sub">{d.size_human}</span>
                    {usb && !fits && (
                      <span className="choice-sub warn-text">{`This is a ${d.name.split(/\s+/)[0] ?? d.name} board; the image is for the ${boardName}`}</span>
                    )}
                    {small && <span className="choice-sub warn-text">Too small for this image</span>}
                    {d.mounted && d.mount_points.length > 0 && (
                      <span className="choice-sub">{`Mounted as ${d.mount_points.join(", ")}`}</span>
                    )}
                  </span>
                </button>
              );
            })}
          </div>
        )}
        {devices.length > 0 && !target && <p className="muted">Pick where to write.</p>}
        {!devicesQ.isPending && !devices.some((d) => !d.path.startsWith("usb:")) && (
          <p className="muted small" data-testid="reader-note">
            Built-in SD card slots aren't supported — put the card in a USB card reader.
          </p>
        )}

        {family && !fittingUsb && (
          <div className="card guide" data-testid="flashing-guide">
            <h2 className="section-title">
              {running ? `Your ${board!.maker} board is connected, but it's running its own system` : "No SD card? Write straight to the board over USB"}
            </h2>
            <ol>
              <li>{`Unplug the ${boardName} from this computer.`}</li>
              <li>Hold its BOOT button (some boards label it MASKROM or RECOVERY).</li>
              <li>While holding it, plug the board's USB OTG port (USB-C on most boards) into this computer, then let go after 2 seconds.</li>
            </ol>
            <p className="muted row">
              <Spinner /> {`Waiting for the ${boardName} in flashing mode…`}
            </p>
          </div>
        )}

        <section className="card summary" aria-labelledby="summary-title">
          <h2 id="summary-title" className="section-title">What will be written</h2>
          <dl className="summary-list">
            {rows.map((r) => (
              <div key={r.label} className={`summary-row${r.warn ? " warn" : ""}`}>
                <dt>{r.label}</dt>
                <dd>
                  {r.warn && <WarningIcon size={14} />}
                  <span>{r.value}</span>
                  <FromBackup show={r.fromBackup} />
                </dd>
                <span className="summary-link">
                  {r.changeLink && (
                    <button type="button" className="link" aria-label={`Change ${r.label}`} onClick={() => app.goStep(r.step)}>
                      Change
                    </button>
                  )}
                </span>
              </div>
            ))}
            <div className="summary-row">
              <dt>Target</dt>
              <dd>
                <span>{target ? (usbTarget ? `${boardName}, built-in storage (USB)` : `${target.name} · ${target.size_human}`) : "Nothing selected yet"}</span>
              </dd>
              <span className="summary-link" />
            </div>
            <div className="summary-row">
              <dt>Velmora Cloud</dt>
              <dd>
                <span>{cloudValue}</span>
              </dd>
              <span className="summary-link">
                {account === null ? (
                  <CloudSignInButton />
                ) : (
                  <Switch
                    label="Link to Velmora Cloud"
                    checked={linkOn && !sameDrone && !usbTarget}
                    disabled={sameDrone || usbTarget}
                    onChange={(v) => void app.update({ cloudLink: v })}
                  />
                )}
              </span>
            </div>
          </dl>
        </section>

      </div>
    </StepPage>
  );
}
