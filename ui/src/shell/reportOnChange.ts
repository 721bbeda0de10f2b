// Telemetry of values that change: a report each time the value becomes a new non-null one.
import { useEffect, useRef } from "react";

// The memory lives as long as the calling component. Called from the application root, a page
// that is left and shown again (or covered by a fleet view) does not repeat an unchanged report.
export function useReportOnChange<T>(value: T | null, report: (value: T) => void): void {
  const last = useRef<T | null>(null);
  useEffect(() => {
    if (value !== null && value !== last.current) report(value);
    last.current = value;
  }, [value]);
}
