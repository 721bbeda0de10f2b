// Small building blocks shared by the pages: switches, segmented choices, section cards, badges,
// alerts, hints, and the copy, reveal and confirm buttons. All text arrives as React children,
// so nothing is ever parsed as HTML.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { CheckIcon, CopyIcon, EyeIcon, EyeOffIcon, Spinner, WarningIcon } from "./icons";

export function Switch(props: { label: string; checked: boolean; disabled?: boolean; onChange(on: boolean): void; id?: string }) {
  return (
    <button
      type="button"
      role="switch"
      id={props.id}
      aria-label={props.label}
      aria-checked={props.checked}
      disabled={props.disabled}
      className="switch"
      onClick={() => props.onChange(!props.checked)}
    >
      <span className="switch-thumb" />
    </button>
  );
}

export function Segmented<T extends string>(props: {
  label: string;
  options: Array<{ value: T; label: string }>;
  value: T;
  onChange(v: T): void;
  disabled?: boolean;
}) {
  return (
    <div role="radiogroup" aria-label={props.label} className="segmented">
      {props.options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === props.value}
          disabled={props.disabled}
          className={o.value === props.value ? "seg on" : "seg"}
          onClick={() => props.onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Badge({ children, tone = "muted" }: { children: ReactNode; tone?: "muted" | "primary" | "warn" }) {
  return <span className={`badge badge-${tone}`}>{children}</span>;
}

export const FromBackup = ({ show }: { show: boolean }) => (show ? <Badge tone="primary">from backup</Badge> : null);

export function Alert(props: { tone?: "error" | "warn" | "info"; title?: ReactNode; children?: ReactNode; id?: string }) {
  const tone = props.tone ?? "error";
  return (
    <div role="alert" id={props.id} className={`alert alert-${tone}`}>
      {tone !== "info" && <WarningIcon />}
      <div>
        {props.title && <div className="alert-title">{props.title}</div>}
        {props.children && <div className="alert-body">{props.children}</div>}
      </div>
    </div>
  );
}

export function Section(props: { title: ReactNode; description?: ReactNode; aside?: ReactNode; children?: ReactNode; id?: string }) {
  return (
    <section className="section card" id={props.id}>
      <header className="section-head">
        <div>
          <h2 className="section-title">{props.title}</h2>
          {props.description && <p className="section-desc">{props.description}</p>}
        </div>
        {props.aside && <div className="section-aside">{props.aside}</div>}
      </header>
      {props.children && <div className="section-body">{props.children}</div>}
    </section>
  );
}

// An icon button by default; with children (an address, say) it shows them before the icon.
export function CopyButton({ text, label, children }: { text: string; label: string; children?: ReactNode }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  return (
    <button
      type="button"
      className={children ? "btn btn-secondary btn-sm mono" : "icon-button"}
      aria-label={label}
      title={label}
      onClick={() => {
        navigator.clipboard?.writeText(text).then(
          () => {
            setCopied(true);
            window.clearTimeout(timer.current);
            timer.current = window.setTimeout(() => setCopied(false), 2000);
          },
          () => undefined,
        );
      }}
    >
      {children}
      {copied ? <CheckIcon /> : <CopyIcon />}
    </button>
  );
}

export function RevealButton({ shown, onToggle }: { shown: boolean; onToggle(): void }) {
  const label = shown ? "Hide password" : "Show password";
  return (
    <button type="button" className="icon-button" aria-label={label} title={label} onClick={onToggle}>
      {shown ? <EyeOffIcon /> : <EyeIcon />}
    </button>
  );
}

export function Hint({ id, tone, children }: { id?: string; tone?: "error" | "warn" | "ok"; children: ReactNode }) {
  return (
    <p id={id} className={`hint${tone ? ` hint-${tone}` : ""}`}>
      {children}
    </p>
  );
}

// The in-place confirmation of a destructive action: Cancel and the action itself, both
// disabled while it runs.
export function ConfirmButtons(props: { label: string; running: boolean; onCancel(): void; onConfirm(): void }) {
  return (
    <>
      <button type="button" className="btn btn-secondary btn-sm" disabled={props.running} onClick={props.onCancel}>
        Cancel
      </button>
      <button type="button" className="btn btn-destructive btn-sm" disabled={props.running} onClick={props.onConfirm}>
        {props.running && <Spinner />}
        {props.label}
      </button>
    </>
  );
}
