// The fixed left column: brand, setup steps, fleet views and the status foot.
import { useQuery } from "@tanstack/react-query";
import { appVersion } from "../channel";
import { STEPS, stepLabel, stepNumber } from "../rules/steps";
import { CheckIcon, CloudIcon, DevicesIcon } from "../ui/icons";
import { useApp } from "./appContext";
import { statusLine, stepUsable } from "./status";
import { answerDiagnostics } from "./diagnostics";
const logoUrl = "/velmora-logo.png";

export function Sidebar({ writeProblemCount }: { writeProblemCount: number }) {
  const app = useApp();
  const version = useQuery({ queryKey: ["app-version"], queryFn: appVersion, gcTime: Infinity });
  const { step, fleet, writing } = app;
  return (
    <aside className="sidebar">
      <div className="brand">
        <img src={logoUrl} alt="" width={24} height={24} className="brand-logo" />
        <span>Velmora Flasher</span>
      </div>
      <nav aria-label="Setup steps" className="nav">
        <h2 className="nav-heading">Setup steps</h2>
        {STEPS.map((s) => {
          const current = fleet === null && s === step;
          const done = stepNumber[s] < stepNumber[step];
          const usable = stepUsable(s, step, fleet !== null, writing, (x) => stepNumber[x]);
          return (
            <button
              key={s}
              type="button"
              className={`nav-item${current ? " current" : ""}${done ? " done" : ""}`}
              aria-current={current ? "step" : undefined}
              disabled={!usable}
              onClick={() => app.goStep(s)}
            >
              <span className="step-dot">{done ? <CheckIcon size={12} /> : stepNumber[s]}</span>
              {stepLabel[s]}
            </button>
          );
        })}
      </nav>
      <nav aria-label="Fleet" className="nav">
        <h2 className="nav-heading">Fleet</h2>
        {(
          [
            ["devices", "Devices", <DevicesIcon key="d" />],
            ["cloud", "Cloud cards", <CloudIcon key="c" />],
          ] as const
        ).map(([view, label, icon]) => (
          <button
            key={view}
            type="button"
            className={`nav-item${fleet === view ? " current" : ""}`}
            aria-pressed={fleet === view}
            disabled={writing}
            onClick={() => app.setFleet(fleet === view ? null : view)}
          >
            <span className="step-icon">{icon}</span>
            {label}
          </button>
        ))}
      </nav>
      <div className="sidebar-foot">
        <p className="status-line" data-testid="status-line">
          {statusLine(app.run, step, writeProblemCount)}
        </p>
        <button
          type="button"
          className="diag-toggle"
          aria-pressed={app.settings.telemetry === true}
          onClick={() => answerDiagnostics(app.update, app.settings.telemetry !== true)}
        >
          Diagnostics {app.settings.telemetry === true ? "on" : "off"}
        </button>
        {typeof version.data === "string" && <p className="version">v{version.data}</p>}
      </div>
    </aside>
  );
}

