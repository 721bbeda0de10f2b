// The frame of every setup page: heading, scrolling content and the footer with the problem
// box and the Back and Next buttons.
import { useRef, useState, type ReactNode } from "react";
import { problemBoxTitle, type Problem } from "../rules/problems";
import { useApp } from "./appContext";

export interface NextAction {
  label: string;
  problems: Problem[];
  onNext(): void;
  onBlocked?(): void;
}

export function StepPage(props: {
  title: string;
  description?: ReactNode;
  action?: ReactNode;
  children?: ReactNode;
  back?: { label?: string; onClick(): void; disabled?: boolean };
  next?: NextAction;
  // Shown right above the buttons, never scrolled away: what the operator must read before Next.
  beforeNext?: ReactNode;
}) {
  const app = useApp();
  const [blocked, setBlocked] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const problems = props.next?.problems ?? [];
  const showBox = blocked > 0 && problems.length > 0;

  const onNext = () => {
    if (!props.next) return;
    if (problems.length === 0) {
      props.next.onNext();
      return;
    }
    setBlocked((n) => n + 1);
    props.next.onBlocked?.();
    window.setTimeout(() => box.current?.focus(), 0);
  };

  return (
    <div className="step-page">
      <header className="step-head">
        <div>
          <h1 className="step-title">{props.title}</h1>
          {props.description && <p className="step-desc">{props.description}</p>}
        </div>
        {props.action && <div className="step-action">{props.action}</div>}
      </header>
      <div className="step-content">{props.children}</div>
      {(props.back || props.next) && (
        <footer className="step-foot">
          {showBox && (
            <div
              className="problem-box"
              role="alert"
              aria-labelledby="step-problems-title"
              data-testid="step-problems"
              tabIndex={-1}
              ref={box}
            >
              <p id="step-problems-title" className="problem-title">
                {problemBoxTitle(problems.length)}
              </p>
              <ul>
                {problems.map((p, i) => (
                  <li key={i}>
                    {p.fix ? (
                      <button type="button" className="link" onClick={() => app.runFix(p.fix!)}>
                        {p.message}
                      </button>
                    ) : (
                      p.message
                    )}
                  </li>
                ))}
              </ul>
            </div>
          )}
          {props.beforeNext}
          <div className="step-buttons">
            {props.back ? (
              <button type="button" className="btn btn-secondary" disabled={props.back.disabled} onClick={props.back.onClick}>
                {props.back.label ?? "Back"}
              </button>
            ) : (
              <span />
            )}
            {props.next && (
              <button type="button" className="btn btn-primary btn-next" onClick={onNext}>
                {props.next.label}
              </button>
            )}
          </div>
        </footer>
      )}
    </div>
  );
}
