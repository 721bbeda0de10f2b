// The setup steps after a successful write.
import type { WriteJob, WriteResult } from "../write/types";

export function Finder(_props: { job: WriteJob; result: WriteResult }) {
  return null;
}
