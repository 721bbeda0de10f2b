// The Written screen's offer to retire the cloud cards of the drone that a restored card
// replaces: they would keep unlocking wherever they get online until marked lost.
import { useEffect, useMemo } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { cloudListCards, cloudMarkLost, errorText } from "../channel";
import { dateTimeText } from "../rules/format";
import { useApp } from "../shell/appContext";
import { Spinner } from "../ui/icons";
import { useRunState } from "./runScope";
import { cardLabel, type WriteJob, type WriteResult } from "./types";

export const CLOUD_CARDS_KEY = ["cloud-cards"] as const;

export function RetirePanel({ job, result }: { job: WriteJob; result: WriteResult }) {
  const app = useApp();
  const backup = job.restore?.sameDrone ? (app.situation.backups.find((b) => b.id === job.restore!.backup) ?? null) : null;
  const applies = backup !== null && result.cloudCard !== null;
  const client = useQueryClient();
  // Read anew when the panel appears: a list cached by an earlier Cloud page visit predates
  // this card's key set and may miss the old cards.
  const cards = useQuery({ queryKey: CLOUD_CARDS_KEY, queryFn: cloudListCards, enabled: applies, refetchOnMount: "always" });
  const fresh = cards.isFetchedAfterMount ? cards.data : undefined;
  const labels = backup ? [cardLabel(backup.hostname), cardLabel(job.hostname)] : [];
  const old = useMemo(
    () => (fresh ?? []).filter((c) => c.id !== result.cloudCard && c.lostAt === null && labels.includes(c.label)),
    [fresh, result.cloudCard, labels.join("\n")],
  );
  // Kept with the run, so that a fleet view opened over the Written screen changes nothing here.
  const scope = app.flow.scope;
  const [selected, setSelected] = useRunState<Set<string>>(scope, "retire-selected", new Set());
  const [confirming, setConfirming] = useRunState(scope, "retire-confirming", false);
  const [running, setRunning] = useRunState(scope, "retire-running", false);
  const [error, setError] = useRunState<string | null>(scope, "retire-error", null);
  const [markedAll, setMarkedAll] = useRunState(scope, "retire-marked-all", false);

  // Exactly one old card starts selected.
  const [preselected, setPreselected] = useRunState(scope, "retire-preselected", false);
  useEffect(() => {
    if (preselected || fresh === undefined) return;
    setPreselected(true);
    if (old.length === 1) setSelected(new Set([old[0]!.id]));
  }, [fresh, old, preselected]);

  if (!applies || !backup) return null;
  const host = backup.hostname;
  if (old.length === 0) {
    return markedAll ? (
      <p className="hint hint-ok" data-testid="retire-done">{`${host}'s old card is marked lost — it can never unlock again.`}</p>
    ) : null;
  }
  const chosen = old.filter((c) => selected.has(c.id));
  const toggle = (id: string) => {
    setConfirming(false);
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  };
  const mark = () => {
    setRunning(true);
    setError(null);
    void Promise.all(chosen.map((c) => cloudMarkLost(c.id))).then(
      async () => {
        await client.invalidateQueries({ queryKey: CLOUD_CARDS_KEY });
        setRunning(false);
        setConfirming(false);
        setMarkedAll(true);
      },
      (e: unknown) => {
        void client.invalidateQueries({ queryKey: CLOUD_CARDS_KEY });
        setRunning(false);
        setConfirming(false);
        setError(errorText(e, "Something went wrong."));
      },
    );
  };

  return (
    <section className="card retire-panel" data-testid="retire-panel">
      <h3 className="section-title">{`Retire ${host}'s old ${old.length === 1 ? "card" : "cards"}`}</h3>
      <p className="muted">The card this one replaces still unlocks through Velmora Cloud wherever it gets online, until you mark it lost.</p>
      <div className="stack-sm">
        {old.map((c) => (
          <label key={c.id} className="check-row">
            <input type="checkbox" checked={selected.has(c.id)} onChange={() => toggle(c.id)} />
            <span>
              <span className="strong">{c.label}</span>
              <span className="muted">
                {` Flashed ${dateTimeText(c.createdAt)}${c.lastUnlockAt ? ` · last unlocked ${dateTimeText(c.lastUnlockAt)}` : " · never unlocked"}`}
              </span>
            </span>
          </label>
        ))}
      </div>
      <div className="end-buttons">
        {confirming ? (
          <>
            <button type="button" className="btn btn-destructive" disabled={running} onClick={mark}>
              {running && <Spinner />} Mark lost — can't be undone
            </button>
            <button type="button" className="btn btn-secondary" disabled={running} onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </>
        ) : (
          <button type="button" className="btn btn-secondary" disabled={chosen.length === 0} onClick={() => setConfirming(true)}>
            {chosen.length > 1 ? `Mark ${chosen.length} cards lost` : "Mark lost"}
          </button>
        )}
      </div>
      {error !== null && <p className="hint hint-error" role="alert">{error}</p>}
    </section>
  );
}
