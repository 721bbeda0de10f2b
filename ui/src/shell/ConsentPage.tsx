// The one question before the first card: may the app share anonymous diagnostics?
import { StepPage } from "./StepPage";
import { useApp } from "./appContext";
import { answerDiagnostics } from "./diagnostics";

export function ConsentPage() {
  const app = useApp();
  return (
    <StepPage
      title="Diagnostics"
      description="One question before your first card. You can change it any time from Diagnostics in the sidebar."
      back={{ label: "No thanks", onClick: () => answerDiagnostics(app.update, false) }}
      next={{ label: "Share", problems: [], onNext: () => answerDiagnostics(app.update, true) }}
    >
      <div className="card consent-card">
        <h2 className="section-title">Share anonymous diagnostics</h2>
        <p className="section-desc">
          Which step failed and how fast the card wrote. It never includes your network name, passphrase, keys, or hostname.
        </p>
      </div>
    </StepPage>
  );
}
