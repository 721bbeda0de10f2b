// Step 2: how the drone gets online, what it is called, and whose backup it takes.
import { useEffect, useState } from "react";
import { allowWifiNames, errorText, testWifi } from "../../channel";
import { isValidHostname, ssidMissing, wifiPasswordInvalid } from "../../rules/fields";
import { isDefaultShapedHostname, nextFreeHostname } from "../../rules/hostnames";
import { networkPageProblems } from "../../rules/problems";
import { chosenBackup, chosenBoard, shownHostname, shownSsid } from "../../rules/situation";
import { useApp } from "../../shell/appContext";
import { StepPage } from "../../shell/StepPage";
import { Alert, Hint, RevealButton, Section } from "../../ui/controls";
import { RefreshIcon } from "../../ui/icons";
import { filterSsids, hostnameTaken, ssidEntries } from "./networkLogic";
import { RestorePicker } from "./RestorePicker";

interface WifiTest {
  ssid: string;
  password: string;
  running: boolean;
  ok?: boolean;
  text?: string;
}

// The password visibility choice lasts for the run, not just while the page is shown.
let passwordShownForRun = false;

export function NetworkPage() {
  const app = useApp();
  const s = app.situation;
  const st = app.settings;
  const board = chosenBoard(s);
  const wifiQ = app.queries.wifi;
  const [touched, setTouched] = useState(false);
  const [open, setOpen] = useState(false);
  const [showPw, setShowPw] = useState(passwordShownForRun);
  const [test, setTest] = useState<WifiTest | null>(null);

  useEffect(() => {
    void allowWifiNames();
  }, []);

  const ssid = shownSsid(s);
  const entries = ssidEntries(wifiQ.data?.nearby ?? [], wifiQ.data?.known ?? []);
  const matches = filterSsids(entries, ssid);
  const missing = ssidMissing(st.noWifi, ssid);
  const pwBad = wifiPasswordInvalid(st.wifiPassword);

  const hostname = shownHostname(s);
  const z = hostname.trim();
  const backup = chosenBackup(s);
  const sameAs = s.restore?.sameDrone === true && backup ? backup.hostname : null;
  const taken = z !== "" && isValidHostname(z) && hostnameTaken(z, s.peers, sameAs);
  const sameTailnetNames = s.peers.filter((p) => p.sameTailnet).map((p) => p.hostName);

  const runTest = () => {
    const t = { ssid: ssid.trim(), password: st.wifiPassword };
    setTest({ ...t, running: true });
    testWifi(t.ssid, t.password).then(
      (text) => setTest({ ...t, running: false, ok: true, text: typeof text === "string" ? text : "" }),
      (e: unknown) => setTest({ ...t, running: false, ok: false, text: errorText(e, "The test could not run.") }),
    );
  };
  const testCurrent = test !== null && test.ssid === ssid.trim() && test.password === st.wifiPassword;

  return (
    <StepPage
      title="Network"
      description={
        st.noWifi
          ? "What this device is called. Its network comes from Ethernet or a modem, so nothing about WiFi is written."
          : "How the device gets online, and what it's called. Written to the card and applied on first boot."
      }
      back={{ onClick: () => app.goStep("os") }}
      next={{ label: "Next", problems: networkPageProblems(s), onNext: () => app.goStep("access") }}
    >
      <RestorePicker />

      <Section title="WiFi">
        {st.noWifi ? (
          <div className="stack">
            <p className="strong">No WiFi will be written to the card</p>
            <p className="muted">
              {board && !board.builtinWifi
                ? `${board.name} has no built-in WiFi, so it gets its network from Ethernet or a cellular modem. Set up WiFi only if a USB WiFi adapter is plugged in.`
                : "This device gets its network from Ethernet or a cellular modem."}
            </p>
            <div>
              <button type="button" className="btn btn-secondary" onClick={() => void app.update({ noWifi: false })}>
                Set up WiFi instead
              </button>
            </div>
          </div>
        ) : (
          <div className="stack">
            {board && !board.builtinWifi && (
              <Alert tone="warn">{`${board.name} has no built-in WiFi. It joins this network only with a USB WiFi adapter plugged in.`}</Alert>
            )}
            <div className="field">
              <label className="field-label" htmlFor="ssid">
                WiFi network
              </label>
              <div className="row">
                <div className="combo">
                  <input
                    id="ssid"
                    role="combobox"
                    aria-expanded={open}
                    aria-controls="ssid-list"
                    aria-describedby="ssid-help"
                    autoComplete="off"
                    spellCheck={false}
                    placeholder="Pick a network nearby or type one"
                    value={ssid}
                    onFocus={() => setOpen(true)}
                    onBlur={() => {
                      setTouched(true);
                      window.setTimeout(() => setOpen(false), 150);
                    }}
                    onChange={(e) => {
                      setTouched(true);
                      setOpen(true);
                      void app.update({ ssid: e.target.value });
                    }}
                  />
                  {open && (
                    <ul id="ssid-list" role="listbox" className="combo-list">
                      {matches.length === 0 ? (
                        <li className="combo-empty">No matching network — it'll be saved as typed.</li>
                      ) : (
                        matches.map((name) => (
                          <li
                            key={name}
                            role="option"
                            aria-selected={name === ssid}
                            onMouseDown={(e) => {
                              e.preventDefault();
                              setTouched(true);
                              setOpen(false);
                              void app.update({ ssid: name });
                            }}
                          >
                            {name}
                          </li>
                        ))
                      )}
                    </ul>
                  )}
                </div>
                <button
                  type="button"
                  className="btn btn-secondary"
                  disabled={wifiQ.isFetching}
                  onClick={() => void wifiQ.refetch()}
                >
                  <RefreshIcon />
                  {wifiQ.isFetching ? "Scanning…" : "Rescan"}
                </button>
              </div>
              <Hint id="ssid-help" tone={missing && touched ? "error" : undefined}>
                {missing
                  ? "Enter the network the device joins on first boot — without it the device never comes online."
                  : "The device joins this network on first boot."}
              </Hint>
            </div>

            <div className="field">
              <label className="field-label" htmlFor="password">
                WiFi password (optional)
              </label>
              <div className="row">
                <input
                  id="password"
                  type={showPw ? "text" : "password"}
                  autoComplete="off"
                  spellCheck={false}
                  aria-describedby="password-help"
                  value={st.wifiPassword}
                  onChange={(e) => void app.update({ wifiPassword: e.target.value })}
                />
                <RevealButton
                  shown={showPw}
                  onToggle={() => {
                    passwordShownForRun = !showPw;
                    setShowPw(!showPw);
                  }}
                />
              </div>
              <Hint id="password-help" tone={pwBad ? "error" : undefined}>
                {pwBad ? "A WiFi password is 8–63 characters — the device cannot join with this one." : "Leave blank for an open network."}
              </Hint>
            </div>

            <div className="row">
              <button
                type="button"
                className="btn btn-secondary"
                disabled={missing || pwBad || (test?.running ?? false)}
                onClick={runTest}
              >
                {testCurrent && test.running ? "Testing…" : "Test from this computer"}
              </button>
            </div>
            <Hint id="wifi-test-result" tone={testCurrent && !test.running ? (test.ok ? "ok" : "error") : undefined}>
              {testCurrent && !test.running
                ? test.text
                : "Optional: joins this network from this computer to check the password. This computer's WiFi switches to it."}
            </Hint>
            <div>
              <button type="button" className="link" onClick={() => void app.update({ noWifi: true })}>
                This device uses Ethernet or cellular only
              </button>
            </div>
          </div>
        )}
      </Section>

      <Section title="Hostname">
        <div className="field">
          <label className="field-label" htmlFor="hostname">
            Hostname
          </label>
          <input
            id="hostname"
            required
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            placeholder="e.g. falcon-01"
            aria-describedby="hostname-help"
            value={hostname}
            onFocus={(e) => {
              if (isDefaultShapedHostname(e.currentTarget.value)) e.currentTarget.select();
            }}
            onChange={(e) => void app.update({ hostname: e.target.value })}
          />
          {z === "" ? (
            <Hint id="hostname-help" tone="error">Enter a hostname to continue.</Hint>
          ) : !isValidHostname(z) ? (
            <Hint id="hostname-help" tone="error">Use lowercase letters, numbers, and hyphens only (e.g. falcon-01).</Hint>
          ) : taken ? (
            <div className="stack-sm">
              <Hint id="hostname-help" tone="warn">
                {`${z} is already on your tailnet — Tailscale will name this one ${z}-1, so the address above won't be the one it answers on.`}
              </Hint>
              <div>
                {(() => {
                  const name = nextFreeHostname(z, sameTailnetNames);
                  return (
                    <button type="button" className="btn btn-secondary btn-sm" onClick={() => void app.update({ hostname: name })}>
                      {`Use ${name}`}
                    </button>
                  );
                })()}
              </div>
            </div>
          ) : (
            <Hint id="hostname-help">{`Reachable at ${z}.local`}</Hint>
          )}
        </div>
      </Section>
    </StepPage>
  );
}
