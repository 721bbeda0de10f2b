// The Written screen's recovery-key panel: the key that was written and a file to keep it in.
import { saveRecoveryFile } from "../channel";
import type { EncryptionConfig } from "../channel/types";
import { recoveryFileName, recoveryFileText } from "../pages/encryption/recovery";
import { useApp } from "../shell/appContext";
import { useRunState } from "./runScope";

export function RecoveryPanel({ hostname, encryption }: { hostname: string; encryption: EncryptionConfig }) {
  // "Saved" stays when a fleet view is opened over the Written screen and closed again.
  const [saved, setSaved] = useRunState(useApp().flow.scope, "recovery-saved", false);
  const save = () => {
    // The cloud key set's server is listed like any other: it is one of the servers sent.
    const text = recoveryFileText({
      hostname,
      savedAt: new Date(),
      threshold: encryption.threshold,
      testedUrls: encryption.tangServers.map((s) => s.url),
      cloud: false,
      key: encryption.recoveryKey,
    });
    saveRecoveryFile(recoveryFileName(hostname), text).then(
      (written) => setSaved(written === true),
      () => setSaved(false),
    );
  };
  return (
    <section className="card recovery-panel" data-testid="recovery-panel">
      <h3 className="section-title">This card encrypts on first boot</h3>
      <p className="muted">
        Keep its recovery key — it's your only way in if the key servers are unreachable, and it isn't stored on the card.
      </p>
      <div className="code-box mono" aria-label="Recovery key">{encryption.recoveryKey}</div>
      <button type="button" className="btn btn-secondary" onClick={save}>
        {saved ? "Saved" : "Download recovery key"}
      </button>
    </section>
  );
}
