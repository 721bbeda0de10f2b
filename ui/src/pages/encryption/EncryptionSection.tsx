// The disk-encryption section of the Access page: Tang key servers, the unlock threshold, the
// cloud key server and the recovery key.
import { useState } from "react";
import { errorText, fetchTangAdv, saveRecoveryFile } from "../../channel";
import { effectiveThreshold } from "../../settings/settings";
import { ssidMissing } from "../../rules/fields";
import {
  backupMarks, cloudKeyServerCounts, featuresAvailable, keyServerCount, rowFilled, rowTested, shownHostname, shownSsid,
  tangStepDone, type TangRow,
} from "../../rules/situation";
import { FEATURE_MIN_VERSION } from "../../rules/version";
import { useApp } from "../../shell/appContext";
import { CloudSignInButton } from "../../shell/CloudSignInButton";
import { Alert, CopyButton, FromBackup, Section, Switch } from "../../ui/controls";
import { CheckIcon, PlusIcon, Spinner, XIcon } from "../../ui/icons";
import { TANG_PORT, TANG_SETUP_COMMANDS, clampThreshold, recoveryFileName, recoveryFileText } from "./recovery";

const urlsOf = (rows: TangRow[]) => rows.map((r) => r.url.trim()).filter((u) => u !== "");

export function EncryptionSection() {
  const app = useApp();
  const s = app.situation;
  const st = app.settings;
  const available = featuresAvailable(s);
  const on = st.encryption && available;
  const marks = backupMarks(s);
  const rows = s.tangRows;
  const [errors, setErrors] = useState<string[]>([]);
  const [testing, setTesting] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  // What the operator is typing into the threshold field; the stored value is always clamped.
  const [thresholdDraft, setThresholdDraft] = useState<string | null>(null);
  const n = keyServerCount(s);
  const cloudCounts = cloudKeyServerCounts(s);
  const account = s.cloudAccount;
  const accountAnswered = app.queries.cloudAccount.isFetched;

  const setRows = (next: TangRow[], store = true) => {
    app.setTangRows(next);
    if (store) void app.update({ tangUrls: urlsOf(next) });
  };

  const testAll = () => {
    setErrors([]);
    setTesting(true);
    const snapshot = rows;
    void Promise.all(
      snapshot.map((r) =>
        !rowFilled(r)
          ? Promise.resolve({ row: r, error: "" })
          : fetchTangAdv(r.url).then(
              (adv) => ({ row: { url: r.url, adv: typeof adv === "string" ? adv : "" }, error: "" }),
              (e: unknown) => ({ row: { url: r.url, adv: "" }, error: typeof e === "string" ? e : "Could not reach this server." }),
            ),
      ),
    ).then((results) => {
      const next = results.map((x) => x.row);
      setRows(next);
      setErrors(results.map((x) => x.error));
      setTesting(false);
    });
  };

  const download = () => {
    setSaveError(null);
    const host = shownHostname(s);
    const text = recoveryFileText({
      hostname: host,
      savedAt: new Date(),
      threshold: effectiveThreshold(st),
      testedUrls: rows.filter(rowTested).map((r) => r.url),
      cloud: cloudCounts,
      key: app.recoveryKey,
    });
    saveRecoveryFile(recoveryFileName(host), text).then(
      (saved) => {
        if (saved === true) app.setRecoverySaved(true);
      },
      (e: unknown) => setSaveError(errorText(e, "Could not save the file.")),
    );
  };

  const stepMark = (num: number, done: boolean) => (
    <span className={`step-dot${done ? " done" : ""}`} aria-label={done ? `Step ${num} done` : `Step ${num}`} role="img">
      {done ? <CheckIcon size={12} /> : num}
    </span>
  );

  return (
    <Section
      title={<>Disk encryption <FromBackup show={marks.encryption} /></>}
      description={available ? "A pulled card gives nothing away" : `Needs Velmora OS v${FEATURE_MIN_VERSION} or newer — pick it in Operating system`}
      aside={<Switch label="Disk encryption" checked={on} disabled={!available} onChange={app.setEncryption} />}
    >
      {on && (
        <div className="stack">
          <div className="enc-step">
            <h3 className="enc-step-title">{stepMark(1, tangStepDone(s))} Key server (Tang)</h3>
            <p className="muted">The drone unlocks at boot only if it can reach this server, so away from your network it stays locked.</p>
            {rows.map((r, i) => (
              <div key={i} className="field">
                <div className="row">
                  <input
                    id={`tang-server-${i}`}
                    aria-label={`Tang server ${i + 1}`}
                    spellCheck={false}
                    autoCapitalize="off"
                    placeholder={`http://10.0.0.5:${TANG_PORT}`}
                    value={r.url}
                    onChange={(e) => {
                      const next = rows.map((x, j) => (j === i ? { url: e.target.value, adv: "" } : x));
                      setRows(next);
                      setErrors((errs) => errs.map((x, j) => (j === i ? "" : x)));
                    }}
                  />
                  {rowTested(r) && (
                    <span className="ok-mark" role="img" aria-label="Reachable">
                      <CheckIcon />
                    </span>
                  )}
                  {rows.length > 1 && (
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={`Remove server ${i + 1}`}
                      onClick={() => {
                        setRows(rows.filter((_, j) => j !== i));
                        setErrors((errs) => errs.filter((_, j) => j !== i));
                      }}
                    >
                      <XIcon />
                    </button>
                  )}
                </div>
                {errors[i] && <Alert>{errors[i]}</Alert>}
              </div>
            ))}
            <div className="row">
              <button type="button" className="btn btn-secondary" onClick={() => setRows([...rows, { url: "", adv: "" }])}>
                <PlusIcon /> Add a server
              </button>
              <button type="button" className="btn btn-secondary" disabled={testing || !rows.some(rowFilled)} onClick={testAll}>
                {testing && <Spinner />} Test connection
              </button>
            </div>
            {n > 1 && (
              <div className="row threshold">
                <label htmlFor="threshold">Unlock with</label>
                <input
                  id="threshold"
                  type="number"
                  min={1}
                  max={n}
                  step={1}
                  value={thresholdDraft ?? String(effectiveThreshold(st))}
                  onChange={(e) => {
                    setThresholdDraft(e.target.value);
                    void app.update({ tangThreshold: clampThreshold(e.target.value, n) });
                  }}
                  onBlur={() => setThresholdDraft(null)}
                />
                <span>{`of ${n} servers`}</span>
              </div>
            )}
            <button type="button" className="link" aria-expanded={helpOpen} onClick={() => setHelpOpen(!helpOpen)}>
              Don't have one? Set it up in one step
            </button>
            {helpOpen && (
              <div className="help-box">
                <p>On any always-on Debian, Ubuntu or Raspberry Pi OS box on the drones' network, run:</p>
                <div className="code-box">
                  <pre>{TANG_SETUP_COMMANDS.join("\n")}</pre>
                  <CopyButton text={TANG_SETUP_COMMANDS.join("\n")} label="Copy setup commands" />
                </div>
                <p>{`Then enter http://<that box's address>:${TANG_PORT} above and press Test connection. You only do this once — the flasher remembers it for every card after.`}</p>
              </div>
            )}
            <div className="label-row cloud-row">
              <div>
                <p className="strong">Also unlock through Velmora Cloud</p>
                <p className="muted">No server to run. The trade-off: the card also unlocks anywhere it gets online, until you mark it lost under Cloud cards.</p>
                {account !== null ? <p className="muted">{`Signed in as ${account}`}</p> : accountAnswered ? <CloudSignInButton /> : null}
              </div>
              <Switch
                label="Velmora Cloud key server"
                checked={st.tangCloud && account !== null}
                disabled={account === null}
                onChange={(v) => void app.update({ tangCloud: v })}
              />
            </div>
          </div>

          <div className="enc-step">
            <h3 className="enc-step-title">{stepMark(2, s.recoverySaved)} Recovery key</h3>
            <p className="muted">Unlocks the card by hand if the server is ever down. It's wiped from the card after first boot, so this is your only copy.</p>
            <div className="code-box">
              <code id="recovery-key" aria-label="Recovery key" className="mono recovery-key" tabIndex={-1}>
                {app.recoveryKey}
              </code>
              <CopyButton text={app.recoveryKey} label="Copy recovery key" />
            </div>
            <div className="row">
              <button type="button" className="btn btn-secondary" onClick={download}>
                Download recovery key
              </button>
              <button
                type="button"
                className={`btn ${s.recoverySaved ? "btn-ok" : "btn-secondary"}`}
                aria-pressed={s.recoverySaved}
                onClick={() => app.setRecoverySaved(!s.recoverySaved)}
              >
                {s.recoverySaved ? <><CheckIcon /> Saved</> : "I've saved it elsewhere"}
              </button>
            </div>
            {saveError !== null && <Alert>{saveError}</Alert>}
          </div>
          {!st.noWifi && !ssidMissing(false, shownSsid(s)) && (
            <Alert tone="warn">The Wi-Fi password stays unencrypted so the drone can connect before it unlocks. Use Ethernet if that password must not leak.</Alert>
          )}
        </div>
      )}
    </Section>
  );
}
