// Step 3: how the operator gets into the drone: remote access, disk encryption, fight mode and
// (folded) SSH login for pi.
import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { errorText, headscaleUsers, identifyPublicKey, openUrl, pickPublicKeyFile, trackEvent } from "../../channel";
import {
  controlServerMissing, devicePasswordTooShort, isApiKey, isHeadscaleApiKey, isUrlOrEmpty, minDevicePassword, sshKeyMalformed,
  HEADSCALE_API_KEY_PREFIX, HEADSCALE_AUTH_KEY_PREFIX, TAILSCALE_API_KEY_PREFIX, TAILSCALE_AUTH_KEY_PREFIX,
} from "../../rules/fields";
import { keyWriteWhen } from "../../rules/format";
import { accessProblems, fightNeedsRemoteItem } from "../../rules/problems";
import {
  backupMarks, chosenBackup, effectiveKey, effectiveSshMode, featuresAvailable, fightOn, rejoinsTailnet,
} from "../../rules/situation";
import { FEATURE_MIN_VERSION } from "../../rules/version";
import { DEFAULT_PI_PASSWORD } from "../../rules/summary";
import type { SshMode } from "../../settings/settings";
import { authKeyPatch, remoteAccessOn } from "../../settings/settings";
import { useApp } from "../../shell/appContext";
import { StepPage } from "../../shell/StepPage";
import { Alert, CopyButton, FromBackup, Hint, RevealButton, Section, Segmented, Switch } from "../../ui/controls";
import { EncryptionSection } from "../encryption/EncryptionSection";
import { KEYS_PAGE_URL, TAILSCALE_DOCS_URL } from "./links";

const SSH_LABEL: Record<SshMode, string> = { "key-only": "SSH key", password: "Password", disabled: "Off" };
const HEADSCALE_APIKEY_COMMAND = "headscale apikeys create --expiration 365d";

// Made outside the page, so that a kept entry holds its arguments and nothing of the render.
const identityOf = (key: string) => () => identifyPublicKey(key);
const usersOf = (server: string, key: string) => () => headscaleUsers(server, key);

// Only a well-formed key is identified: a fingerprint shown for anything else would vouch for it.
// An answer is kept for the life of the page; an entry never asked (a half-typed key) is not.
function useKeyIdentity(key: string) {
  const k = key.trim();
  const enabled = k !== "" && !sshKeyMalformed(k);
  return useQuery({
    queryKey: ["key-identity", k],
    queryFn: identityOf(k),
    enabled,
    gcTime: enabled ? Infinity : undefined,
  });
}

export function AccessPage() {
  const app = useApp();
  const s = app.situation;
  const st = app.settings;
  const [blockedOnce, setBlockedOnce] = useState(false);
  const [advancedOpened, setAdvancedOpened] = useState(false);
  const [anotherKey, setAnotherKey] = useState(false);
  const [showAuthKey, setShowAuthKey] = useState(false);
  const [showDevicePw, setShowDevicePw] = useState(false);

  const rejoin = rejoinsTailnet(s);
  const fight = fightOn(s);
  const available = featuresAvailable(s);
  const marks = backupMarks(s);
  const backup = chosenBackup(s);
  const remoteOn = remoteAccessOn(st) || rejoin;
  const mode = effectiveSshMode(s);
  const sshKey = effectiveKey(s);
  const problems = accessProblems(s);
  const keyMalformed = mode === "key-only" && sshKeyMalformed(sshKey);
  const pwShort = mode === "password" && devicePasswordTooShort(st.devicePassword, fight);
  const advancedForced = keyMalformed || pwShort || (fight && mode === "key-only" && sshKey.trim() === "");
  const service = st.selfHosted ? "Headscale" : "Tailscale";

  // Headscale users: asked once per trimmed (server, key) pair while the server looks like a URL.
  const cs = st.controlServer.trim();
  const key = st.authKey.trim();
  const wantUsers = st.selfHosted && isHeadscaleApiKey(key) && /^https?:\/\/.+/.test(cs);
  const askUsers = wantUsers && remoteOn && !rejoin;
  const users = useQuery({
    queryKey: ["headscale-users", cs, key],
    queryFn: usersOf(st.controlServer, st.authKey),
    enabled: askUsers,
    gcTime: askUsers ? Infinity : undefined,
  });
  useEffect(() => {
    const list = users.data;
    if (!list || list.includes(st.headscaleUser)) return;
    void app.update({ headscaleUser: list.length === 1 ? list[0]! : "" });
  }, [users.data]);

  const detected = s.detectedKeys;
  const typedIdentity = useKeyIdentity(sshKey);
  const matchIdx = detected.findIndex((k) => k.contents.trim() === sshKey.trim());
  const showEntry = detected.length === 0 || anotherKey || (sshKey.trim() !== "" && matchIdx < 0);

  const placeholder = st.selfHosted
    ? `${HEADSCALE_API_KEY_PREFIX}… or ${HEADSCALE_AUTH_KEY_PREFIX}…`
    : `${TAILSCALE_API_KEY_PREFIX}… or ${TAILSCALE_AUTH_KEY_PREFIX}…`;

  return (
    <StepPage
      title="Access"
      description="How you'll get into this drone once it's running."
      back={{ onClick: () => app.goStep("network") }}
      next={{ label: "Next", problems, onNext: () => app.goStep("storage"), onBlocked: () => setBlockedOnce(true) }}
    >
      <Section
        title={<>Remote access <FromBackup show={marks.remote} /></>}
        description={
          rejoin ? "Restored from the backup — no key needed" : fight ? "The only way in while fight mode is on" : `Reach it from anywhere over ${service}`
        }
        aside={
          <Switch
            label="Remote access"
            checked={remoteOn}
            disabled={fight || rejoin}
            onChange={(on) => void app.update({ remoteAccess: on })}
          />
        }
      >
        {rejoin && backup ? (
          <p id="remote-rejoins" className="muted">
            {`The backup holds ${backup.hostname}'s tailnet identity, so on first boot it rejoins your tailnet as the same node. No key is written. To give it a new identity, choose New drone on the Network step.`}
          </p>
        ) : remoteOn ? (
          <div className="stack">
            <Segmented
              label="Control server"
              options={[{ value: "tailscale", label: "Tailscale" }, { value: "headscale", label: "Headscale" }]}
              value={st.selfHosted ? "headscale" : "tailscale"}
              onChange={(v) => void app.update({ selfHosted: v === "headscale" })}
            />
            {st.selfHosted && (
              <div className="field">
                <label className="field-label" htmlFor="control-server">Control server URL</label>
                <input
                  id="control-server"
                  autoCapitalize="off"
                  autoCorrect="off"
                  spellCheck={false}
                  placeholder="https://headscale.example.com"
                  value={st.controlServer}
                  onChange={(e) => void app.update({ controlServer: e.target.value })}
                />
                {controlServerMissing(st.selfHosted, st.controlServer, st.authKey) ? (
                  <Hint id="control-server-error" tone="error">Enter your control server URL — without it the key is sent to Tailscale, not your server.</Hint>
                ) : !isUrlOrEmpty(st.controlServer) ? (
                  <Hint id="control-server-error" tone="error">Enter a full URL starting with http:// or https:// — until then remote access is skipped.</Hint>
                ) : null}
              </div>
            )}
            <div className="field">
              <div className="label-row">
                <label className="field-label" htmlFor="auth-key">
                  {st.selfHosted ? "API key or pre-auth key" : "API token or pre-auth key"}
                </label>
                {!st.selfHosted && (
                  <span className="label-links">
                    {app.queries.tailscale.data && !app.queries.tailscale.data.installed && (
                      <button type="button" className="link" onClick={() => { trackEvent("tailscale_client_download_click"); void openUrl(TAILSCALE_DOCS_URL).catch(() => undefined); }}>
                        Get Tailscale
                      </button>
                    )}
                    <button type="button" className="link" onClick={() => { trackEvent("tailscale_keys_page_click"); void openUrl(KEYS_PAGE_URL).catch(() => undefined); }}>
                      Get a token
                    </button>
                  </span>
                )}
              </div>
              <div className="row">
                <input
                  id="auth-key"
                  type={showAuthKey ? "text" : "password"}
                  autoComplete="off"
                  spellCheck={false}
                  className="mono"
                  placeholder={placeholder}
                  value={st.authKey}
                  onChange={(e) => void app.update(authKeyPatch(e.target.value))}
                />
                <RevealButton shown={showAuthKey} onToggle={() => setShowAuthKey(!showAuthKey)} />
              </div>
              {st.authKeyWrittenTo && st.authKey.trim() !== "" && (
                <Alert tone="warn" id="auth-key-reused">
                  {`Already written to ${st.authKeyWrittenTo.hostname || "a card"} on ${keyWriteWhen(st.authKeyWrittenTo.at)}. A one-time or short-lived key won't let another card in — paste a fresh one unless this key is reusable.`}
                </Alert>
              )}
              <div id="auth-key-help" className="hint">
                {st.selfHosted ? (
                  isApiKey(st.authKey) ? (
                    "Each card gets its own one-time key, valid for 90 days."
                  ) : (
                    <>
                      Paste an API key and each card gets its own one-time key. Make one on your server with:
                      <div className="code-box">
                        <code>{HEADSCALE_APIKEY_COMMAND}</code>
                        <CopyButton text={HEADSCALE_APIKEY_COMMAND} label="Copy command" />
                      </div>
                    </>
                  )
                ) : isApiKey(st.authKey) ? (
                  "Each card gets its own one-time key, valid for 90 days. The token itself lasts at most 90 days — when Tailscale refuses it, generate a new one."
                ) : (
                  "Paste an API access token and each card gets its own one-time key: Get a token opens Tailscale's Keys page, then choose Generate access token. Tokens last at most 90 days. A pasted pre-auth key must still be valid when the drone first boots, and not ephemeral."
                )}
              </div>
            </div>
            {st.selfHosted && isHeadscaleApiKey(st.authKey) && (
              <div className="field">
                <label className="field-label" htmlFor="headscale-user">Headscale user</label>
                <select
                  id="headscale-user"
                  aria-label="Headscale user"
                  disabled={!users.data}
                  aria-invalid={!!users.data && st.headscaleUser === ""}
                  value={st.headscaleUser}
                  onChange={(e) => void app.update({ headscaleUser: e.target.value })}
                >
                  <option value="">{users.isFetching ? "Loading users…" : "Pick the user drones join as"}</option>
                  {(users.data ?? []).map((u) => (
                    <option key={u} value={u}>{u}</option>
                  ))}
                </select>
                {users.isError && (
                  <Hint id="headscale-user-error" tone="error">{errorText(users.error, "Couldn't list the users on Headscale.")}</Hint>
                )}
              </div>
            )}
          </div>
        ) : null}
      </Section>

      <EncryptionSection />

      <Section
        title={<>Fight mode <FromBackup show={marks.fight} /></>}
        description={available ? "No logs on the drone" : `Needs Velmora OS v${FEATURE_MIN_VERSION} or newer — pick it in Operating system`}
        aside={
          <Switch
            label="Fight mode"
            checked={fight}
            disabled={!available}
            onChange={(on) => void app.update(on ? { fightMode: true, remoteAccess: true } : { fightMode: false })}
          />
        }
      >
        {fight && (
          <div className="stack-sm">
            <p className="muted">No video is recorded, and the flight log, journal and flight controller logs are wiped on every start. Only the tailnet gets in.</p>
            {fightNeedsRemoteItem(s) && (
              <Hint id="fight-mode-help" tone="error">Finish Remote access above to continue. In fight mode the tailnet is the only way into this drone.</Hint>
            )}
          </div>
        )}
      </Section>

      <details
        id="access-advanced"
        className="card fold"
        open={advancedOpened || advancedForced}
      >
        {/* The fold follows the operator's clicks only: the toggle event also fires when a
            problem forces it open, and taking that for a click kept it open once fixed. */}
        <summary
          onClick={(e) => {
            e.preventDefault();
            setAdvancedOpened(!(advancedOpened || advancedForced));
          }}
        >
          <span className="strong">Advanced</span>
          <span className="muted">{` · SSH login: ${SSH_LABEL[mode]}`}</span>
          <FromBackup show={marks.ssh} />
        </summary>
        <div className="stack fold-body">
          <div className="label-row">
            <div>
              <h3 className="section-title">SSH login</h3>
              <p className="section-desc">Log in to the drone's shell</p>
            </div>
            <Segmented
              label="SSH login"
              options={[{ value: "key-only", label: "SSH key" }, { value: "password", label: "Password" }, { value: "disabled", label: "Off" }]}
              value={mode}
              onChange={(m) => void app.update({ sshMode: m })}
            />
          </div>

          {mode === "password" && (
            <div className="field">
              {marks.ssh && <p id="device-password-hint" className="note">Backups don't carry the drone's password — set one for this card.</p>}
              <label className="field-label" htmlFor="device-password">New password for pi</label>
              <div className="row">
                <input
                  id="device-password"
                  type={showDevicePw ? "text" : "password"}
                  autoComplete="new-password"
                  value={st.devicePassword}
                  onChange={(e) => void app.update({ devicePassword: e.target.value })}
                />
                <RevealButton shown={showDevicePw} onToggle={() => setShowDevicePw(!showDevicePw)} />
              </div>
              {blockedOnce && pwShort ? (
                <Hint id="device-password-help" tone="error">{`Use at least ${minDevicePassword(fight)} characters.`}</Hint>
              ) : fight ? (
                <Hint id="device-password-help">{`At least ${minDevicePassword(fight)} characters — fight mode won't keep the default login.`}</Hint>
              ) : st.devicePassword === "" ? (
                <Hint id="device-password-help" tone="warn">{`Blank keeps the default pi / ${DEFAULT_PI_PASSWORD} login.`}</Hint>
              ) : (
                <Hint id="device-password-help">Replaces the default password on the pi account.</Hint>
              )}
            </div>
          )}

          {mode === "disabled" && <p className="muted">SSH is turned off. Manage this drone from its web dashboard instead.</p>}

          {mode === "key-only" && (
            <div className="stack">
              {detected.length > 0 && (
                <fieldset className="radio-list">
                  <legend className="field-label">Public key</legend>
                  {detected.map((k, i) => (
                    <DetectedKeyRow
                      key={k.label + i}
                      label={k.label}
                      contents={k.contents}
                      checked={!showEntry && i === matchIdx}
                      onPick={() => {
                        setAnotherKey(false);
                        void app.update({ authorizedKey: k.contents });
                      }}
                    />
                  ))}
                  <label className="radio-row">
                    <input
                      type="radio"
                      name="ssh-key-choice"
                      checked={showEntry}
                      onChange={() => {
                        setAnotherKey(true);
                        // With the mode unset, an empty key would turn SSH off by default.
                        void app.update(st.sshMode === null ? { authorizedKey: "", sshMode: "key-only" } : { authorizedKey: "" });
                      }}
                    />
                    <span className="radio-text"><span>Another key</span></span>
                  </label>
                </fieldset>
              )}
              {showEntry && (
                <div className="field">
                  <label className="field-label" htmlFor="ssh-key">Public key</label>
                  <div className="row">
                    <input
                      id="ssh-key"
                      className="mono"
                      spellCheck={false}
                      autoComplete="off"
                      placeholder="Paste a key — ssh-ed25519 AAAA… you@host"
                      value={sshKey}
                      onChange={(e) => void app.update({ authorizedKey: e.target.value })}
                    />
                    <button
                      type="button"
                      className="btn btn-secondary"
                      onClick={() =>
                        void pickPublicKeyFile().then(
                          (text) => {
                            if (text !== null) void app.update({ authorizedKey: text });
                          },
                          () => undefined,
                        )
                      }
                    >
                      Choose file…
                    </button>
                  </div>
                  {typedIdentity.data && (
                    <p className="muted">
                      {`${typedIdentity.data.comment || "No comment"} · ${typedIdentity.data.algorithm}`}
                      <br />
                      <span className="mono">{typedIdentity.data.fingerprint}</span>
                    </p>
                  )}
                </div>
              )}
              {keyMalformed ? (
                <Hint id="ssh-key-help" tone="error">That doesn't look like an SSH public key — it should start with ssh-ed25519, ssh-rsa, …</Hint>
              ) : sshKey.trim() === "" ? (
                <Hint id="ssh-key-help" tone="warn">
                  {fight
                    ? "No key yet — add one, pick Password, or turn SSH off. Fight mode won't leave the default login on."
                    : `No key yet — the default pi / ${DEFAULT_PI_PASSWORD} login stays on.`}
                </Hint>
              ) : (
                <Hint id="ssh-key-help">Password login is turned off, so only this key gets in. Lose it and you'll need to re-flash.</Hint>
              )}
            </div>
          )}
        </div>
      </details>
    </StepPage>
  );
}

function DetectedKeyRow(props: { label: string; contents: string; checked: boolean; onPick(): void }) {
  const id = useKeyIdentity(props.contents);
  const name = id.data?.comment ? id.data.comment : props.label;
  return (
    <label className="radio-row">
      <input type="radio" name="ssh-key-choice" checked={props.checked} onChange={props.onPick} />
      <span className="radio-text">
        <span>{`${name} · ${props.label}`}</span>
        {id.data?.fingerprint && <span className="muted mono">{id.data.fingerprint}</span>}
      </span>
    </label>
  );
}
