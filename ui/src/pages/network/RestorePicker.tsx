// "Restore settings from a backup": which drone's backup goes on this card, and whether it is
// the same drone or a new one.
import { useState } from "react";
import { ageText, dateTimeText } from "../../rules/format";
import { chosenBackup } from "../../rules/situation";
import { useApp } from "../../shell/appContext";
import { Section, Switch } from "../../ui/controls";
import { backupGroups } from "./restore";

export function RestorePicker() {
  const app = useApp();
  const s = app.situation;
  const backups = s.backups;
  const choice = s.restore;
  const [now] = useState(() => Date.now());
  const [earlierOpen, setEarlierOpen] = useState(false);
  const groups = backupGroups(backups);
  const chosen = chosenBackup(s);
  const group = chosen ? groups.find((g) => g.hostname === chosen.hostname) : undefined;
  const isNewest = !!chosen && group?.newest.id === chosen.id;
  const online = chosen ? s.peers.some((p) => p.online && p.hostName.toLowerCase() === chosen.hostname.toLowerCase()) : false;

  return (
    <Section
      title="Restore settings from a backup"
      description={
        backups.length === 0
          ? "Back up a drone from Devices first, then its settings can go onto this card."
          : "Puts a saved drone's settings on the card. It restores them on first boot and restarts once."
      }
      aside={
        <Switch
          label="Restore settings"
          checked={choice !== null}
          disabled={backups.length === 0 && choice === null}
          onChange={(on) => app.applyRestoreChoice(on ? { backup: null, sameDrone: null } : null)}
        />
      }
    >
      {choice !== null && (
        <div className="stack">
          <fieldset className="radio-list">
            <legend className="field-label">Which drone's settings?</legend>
            {groups.map((g, i) => (
              <label key={g.hostname} className="radio-row">
                <input
                  type="radio"
                  name="restore-drone"
                  id={i === 0 ? "restore-drone" : undefined}
                  checked={chosen?.hostname === g.hostname}
                  onChange={() => app.applyRestoreChoice({ backup: g.newest.id, sameDrone: null })}
                />
                <span className="radio-text">
                  <span className="strong">{g.hostname}</span>
                  <span className="muted">{`Backed up ${ageText(g.newest.created, now)}`}</span>
                </span>
              </label>
            ))}
          </fieldset>
          {chosen && (
            <>
              <p className="muted">
                {isNewest
                  ? `Uses ${chosen.hostname}'s newest backup, from ${dateTimeText(chosen.created)}.`
                  : `Uses an earlier backup of ${chosen.hostname}, from ${dateTimeText(chosen.created)}.`}
              </p>
              {group && group.earlier.length > 0 && (
                <details open={earlierOpen || !isNewest} onToggle={(e) => setEarlierOpen(e.currentTarget.open)}>
                  <summary>{`Earlier backups (${group.earlier.length})`}</summary>
                  <div className="radio-list">
                    {[group.newest, ...group.earlier].map((b) => (
                      <label key={b.id} className="radio-row">
                        <input
                          type="radio"
                          name="restore-backup"
                          checked={b.id === chosen.id}
                          onChange={() => app.applyRestoreChoice({ backup: b.id, sameDrone: choice.sameDrone })}
                        />
                        <span className="radio-text">
                          <span>{`${dateTimeText(b.created)}${b.id === group.newest.id ? " (newest)" : ""}`}</span>
                          <span className="muted">{ageText(b.created, now)}</span>
                        </span>
                      </label>
                    ))}
                  </div>
                </details>
              )}
              {chosen.card === null && (
                <p className="warn-text">This backup doesn't record fight mode, encryption or remote access — check Access yourself.</p>
              )}
              <div role="group" aria-label="Which drone this card is for" className="grid grid-2">
                <button
                  type="button"
                  id="restore-same-drone"
                  className={`choice-card${choice.sameDrone === true ? " selected" : ""}`}
                  aria-pressed={choice.sameDrone === true}
                  onClick={() => app.applyRestoreChoice({ backup: choice.backup, sameDrone: true })}
                >
                  <span className="choice-title">Same drone</span>
                  <span className="choice-sub">Reflashing this aircraft. It comes back as the same drone, under the backup's name.</span>
                  {online && <span className="warn-text">{`${chosen.hostname} is online right now. Only choose this if you're replacing its card.`}</span>}
                </button>
                <button
                  type="button"
                  className={`choice-card${choice.sameDrone === false ? " selected" : ""}`}
                  aria-pressed={choice.sameDrone === false}
                  onClick={() => app.applyRestoreChoice({ backup: choice.backup, sameDrone: false })}
                >
                  <span className="choice-title">New drone</span>
                  <span className="choice-sub">Copy the setup onto another aircraft. It gets its own identity and cloud link.</span>
                </button>
              </div>
            </>
          )}
        </div>
      )}
    </Section>
  );
}
