// The row across the top that offers a newer version and installs it.
import { useEffect, useRef, useState } from "react";
import { checkForUpdate, installUpdate, trackEvent } from "../channel";
import type { Update } from "../channel/types";
import { WarningIcon } from "../ui/icons";
import { updatePercent } from "./status";

export function UpdateBanner({ writing }: { writing: boolean }) {
  const [update, setUpdate] = useState<Update | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [received, setReceived] = useState(0);
  const [size, setSize] = useState<number | null>(null);
  const checked = useRef(false);

  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    void checkForUpdate().then((found) => {
      setUpdate(found);
      trackEvent("update_check", { offered: found !== null, version: found?.version ?? null });
    });
  }, []);

  if (!update || dismissed || (writing && !installing)) return null;

  const install = () => {
    setFailure(null);
    setReceived(0);
    setSize(null);
    setInstalling(true);
    const began = Date.now();
    let got = 0;
    installUpdate(update, (m) => {
      if (m.event === "Started") setSize(typeof m.data.contentLength === "number" ? m.data.contentLength : null);
      else if (m.event === "Progress") {
        got += m.data.chunkLength;
        setReceived(got);
      }
    }).catch((e: unknown) => {
      const text = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
      trackEvent("update_install", { version: update.version, outcome: "failed", duration_ms: Date.now() - began, error: text });
      setFailure(text);
      setInstalling(false);
    });
  };

  const pct = updatePercent(received, size);
  const label = installing ? (pct === null ? "Downloading…" : `Downloading ${pct}%`) : failure !== null ? "Try again" : "Update & restart";
  return (
    <div className="update-banner" role="region" aria-label="Update">
      {failure !== null ? (
        <span className="update-text">
          <WarningIcon />
          {`Update to v${update.version} failed: ${failure}`}
        </span>
      ) : (
        <span className="update-text">{`Update available v${update.version}`}</span>
      )}
      <span className="update-actions">
        <button type="button" className="btn btn-primary btn-sm" disabled={installing} onClick={install}>
          {label}
        </button>
        {!installing && (
          <button type="button" className="btn btn-ghost btn-sm" onClick={() => setDismissed(true)}>
            Later
          </button>
        )}
      </span>
    </div>
  );
}
