// Pure parts of the Operating-system page: maker grouping, short model names, release labels
// and the background-download status line.
import type { Board, DownloadProgress, Release } from "../../channel/types";
import type { PreDownloadState } from "../../write/types";

export interface MakerGroup {
  maker: string;
  boards: Board[];
}

export function makerGroups(boards: readonly Board[]): MakerGroup[] {
  const groups: MakerGroup[] = [];
  for (const b of boards) {
    const g = groups.find((x) => x.maker === b.maker);
    if (g) g.boards.push(b);
    else groups.push({ maker: b.maker, boards: [b] });
  }
  return groups;
}

export function shortName(board: Board): string {
  const prefix = `${board.maker} `;
  if (!board.name.startsWith(prefix)) return board.name;
  const rest = board.name.slice(prefix.length);
  return /^\d/.test(rest) ? board.name : rest;
}

export function releaseTag(r: Release): string {
  if (!r.prerelease) return "";
  return r.version.includes("-beta.") ? " · beta" : " · pre-release";
}

export function downloadStatus(state: PreDownloadState | null, progress: DownloadProgress | null): string | null {
  if (state === null) return null;
  switch (state.state) {
    case "preparing":
      return "Downloaded — unpacking in the background…";
    case "done":
      return state.cached ? "Already on this computer — nothing to download." : "Downloaded — ready to write.";
    case "failed":
      return "Download failed — it retries when you write the card.";
    case "running":
      if (progress && progress.total_bytes > 0)
        return `Downloading in the background… ${Math.min(100, Math.round(progress.percent))}%`;
      return "Downloading in the background…";
  }
}
