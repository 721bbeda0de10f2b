// The Cloud fleet view: the cards bound to the Velmora Cloud key server, marking one lost, and
// the sign-in and sign-out. Labels, addresses and error texts from the cloud are React text.
import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { cloudListCards, cloudMarkLost, cloudSignOut, errorText } from "../channel";
import type { CloudCard } from "../channel/types";
import { StepPage } from "../shell/StepPage";
import { ConfirmButtons } from "../ui/controls";
import { CloudSignInButton } from "../shell/CloudSignInButton";
import { RefreshIcon, Spinner } from "../ui/icons";
import { cardLine, cardState } from "./cards";
import { CLOUD_ACCOUNT_KEY, CLOUD_CARDS_KEY, SIGN_IN_FALLBACK } from "./signIn";
import { useCloudAccount } from "./useCloudAccount";

export function CloudPage() {
  const client = useQueryClient();
  const { account, loading } = useCloudAccount();

  const signOut = () =>
    void cloudSignOut().then(
      () => {
        client.setQueryData(CLOUD_ACCOUNT_KEY, null);
        client.removeQueries({ queryKey: CLOUD_CARDS_KEY });
      },
      () => undefined,
    );

  const actions =
    account !== null ? (
      <div className="fleet-actions">
        <button type="button" className="btn btn-secondary btn-sm" onClick={() => void client.refetchQueries({ queryKey: CLOUD_CARDS_KEY })}>
          <RefreshIcon />
          Refresh
        </button>
        <button type="button" className="btn btn-secondary btn-sm" title={`Signed in as ${account}`} onClick={signOut}>
          Sign out
        </button>
      </div>
    ) : undefined;

  return (
    <StepPage
      title="Cloud cards"
      description="Cards that unlock through the Velmora Cloud key server. A lost card stays readable by whoever holds it until you mark it lost here."
      action={actions}
    >
      {loading ? (
        <p className="muted">Checking your Velmora Cloud sign-in…</p>
      ) : account !== null ? (
        <CardList />
      ) : (
        <div className="card stack cloud-signin" data-testid="cloud-signin">
          <p>Sign in to Velmora Cloud to see the cards bound to its key server and mark a lost one so it can never unlock again.</p>
          <div>
            <CloudSignInButton />
          </div>
        </div>
      )}
    </StepPage>
  );
}

function CardList() {
  const cards = useQuery({ queryKey: CLOUD_CARDS_KEY, queryFn: cloudListCards, staleTime: 0, refetchOnMount: "always" });
  if (cards.isPending) return <p className="muted">Loading cards…</p>;
  if (cards.isError)
    return (
      <p className="error-text wrap" role="alert">
        {errorText(cards.error, SIGN_IN_FALLBACK)}
      </p>
    );
  const list = Array.isArray(cards.data) ? cards.data : [];
  if (list.length === 0)
    return <p className="muted">No cards use the Velmora Cloud key server yet. Turn it on under Disk encryption when you flash one.</p>;
  return (
    <ul className="fleet-list" aria-label="Cloud cards">
      {list.map((c) => (
        <CardRow key={c.id} card={c} />
      ))}
    </ul>
  );
}

function CardRow({ card }: { card: CloudCard }) {
  const client = useQueryClient();
  const [confirming, setConfirming] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const lost = cardState(card) === "lost";

  const markLost = () => {
    setRunning(true);
    setError(null);
    void cloudMarkLost(card.id)
      .then(
        () => undefined,
        (e: unknown) => setError(errorText(e, SIGN_IN_FALLBACK)),
      )
      .finally(() => {
        setRunning(false);
        setConfirming(false);
        void client.refetchQueries({ queryKey: CLOUD_CARDS_KEY });
      });
  };

  return (
    <li className="fleet-row" data-testid="cloud-card" data-state={cardState(card)}>
      <div className="fleet-row-main">
        <span className={`dot ${lost ? "dot-red" : "dot-green"}`} aria-hidden="true" />
        <div className="fleet-row-text">
          <div className="strong wrap">{card.label}</div>
          <div className="muted small wrap">{cardLine(card)}</div>
        </div>
        {!lost && (
          <div className="fleet-row-buttons">
            {confirming ? (
              <ConfirmButtons label="Mark lost — can't be undone" running={running} onCancel={() => setConfirming(false)} onConfirm={markLost} />
            ) : (
              <button type="button" className="btn btn-secondary btn-sm" onClick={() => setConfirming(true)}>
                Mark lost
              </button>
            )}
          </div>
        )}
      </div>
      {error !== null && (
        <p className="hint hint-error wrap" role="alert">
          {error}
        </p>
      )}
    </li>
  );
}
