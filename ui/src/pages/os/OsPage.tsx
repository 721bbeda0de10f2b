// Step 1: the board the card is for and the image to write.
import { dateText, fileName, sizeText } from "../../rules/format";
import { imageProblems } from "../../rules/problems";
import { boardOfSelectedMaker, chosenRelease, selectedMaker } from "../../rules/situation";
import { useApp } from "../../shell/appContext";
import { StepPage } from "../../shell/StepPage";
import { releaseErrorText } from "../../shell/releaseError";
import { Badge } from "../../ui/controls";
import { boardPicture } from "./boardPictures";
import { downloadStatus, makerGroups, releaseTag, shortName } from "./osLogic";

function Picture({ id }: { id: string | undefined }) {
  const url = id ? boardPicture(id) : null;
  return <div className="board-photo">{url && <img src={url} alt="" />}</div>;
}

export function OsPage() {
  const app = useApp();
  const s = app.situation;
  const st = app.settings;
  const boards = s.boards;
  const groups = makerGroups(boards);
  const maker = selectedMaker(s);
  const makerBoards = groups.find((g) => g.maker === maker)?.boards ?? [];
  const boardHere = boardOfSelectedMaker(s);
  const release = chosenRelease(s);
  const releasesQ = app.queries.releases;
  const list = releasesQ.data?.releases ?? [];

  const releaseError = releaseErrorText(releasesQ, release !== null);

  const clickMaker = (m: string) => {
    app.setSelectedMaker(m);
    const g = groups.find((x) => x.maker === m);
    if (g && g.boards.length === 1) app.chooseBoard(g.boards[0]!.id);
  };

  let releaseLine: string;
  if (!boardHere) releaseLine = "Choose a board to see its releases";
  else if (releasesQ.isPending && releasesQ.fetchStatus === "fetching") releaseLine = "Loading…";
  else if (releaseError) releaseLine = releaseError;
  else if (release) releaseLine = `${release.version}${releaseTag(release)} · ${release.image.filename} · ${sizeText(release.image.size)}`;
  else releaseLine = "No release";

  const title = !boardHere ? "Velmora OS" : `Velmora OS for ${boardHere.name}${release && !release.prerelease ? " (recommended)" : ""}`;
  const status = downloadStatus(app.preDownload, app.downloadProgress);

  return (
    <StepPage
      title="Operating system"
      description="Choose the board this card is for, then the image to write."
      next={{ label: "Next", problems: imageProblems(s), onNext: () => app.goStep("network") }}
    >
      <h2 className="group-heading">Which board is this card for?</h2>
      <div role="group" aria-label="Board" className="grid grid-2">
        {groups.map((g) => {
          const selected = g.maker === maker;
          return (
            <button
              key={g.maker}
              type="button"
              className={`choice-card maker-card${selected ? " selected" : ""}`}
              aria-pressed={selected}
              onClick={() => clickMaker(g.maker)}
            >
              <Picture id={g.boards[0]?.id} />
              <span className="choice-text">
                <span className="choice-title">
                  {g.maker}
                  {g.boards.every((b) => b.beta) && <Badge tone="warn">Beta</Badge>}
                </span>
                <span className="choice-sub">{g.boards.length === 1 ? g.boards[0]!.detail : `${g.boards.length} models`}</span>
              </span>
            </button>
          );
        })}
      </div>

      {makerBoards.length > 1 && (
        <>
          <h2 className="group-heading">Model</h2>
          <div role="group" aria-label="Model" className="grid grid-4">
            {makerBoards.map((b) => {
              const selected = b.id === st.board && b.maker === maker;
              return (
                <button
                  key={b.id}
                  type="button"
                  data-board={b.id}
                  className={`choice-card model-card${selected ? " selected" : ""}`}
                  aria-pressed={selected}
                  onClick={() => app.chooseBoard(b.id)}
                >
                  <Picture id={b.id} />
                  <span className="choice-title">{shortName(b)}</span>
                  <span className="choice-sub">{b.detail}</span>
                  <span className="choice-sub">{b.builtinWifi ? "Built-in WiFi" : "No WiFi"}</span>
                </button>
              );
            })}
          </div>
        </>
      )}

      <h2 className="group-heading">Image</h2>
      <div className="grid grid-1">
        <div
          role="button"
          tabIndex={0}
          className={`choice-card source-card${!st.useLocalImage ? " selected" : ""}`}
          aria-pressed={!st.useLocalImage}
          onClick={() => void app.update({ useLocalImage: false })}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === " ") void app.update({ useLocalImage: false });
          }}
        >
          <span className="choice-title">{title}</span>
          <span className="choice-sub" data-testid="release-line">{releaseLine}</span>
          {!st.useLocalImage && status && (
            <span className="choice-sub download-status" data-testid="download-status">
              {status}
            </span>
          )}
        </div>
        {!st.useLocalImage && boardHere?.beta && (
          <p className="note">
            {boardHere.tested
              ? `${boardHere.name} support is in beta. It has been tested on real hardware.`
              : `${boardHere.name} support is in beta: the image is built and checked, but hasn't been tested on real hardware yet.`}
          </p>
        )}
        {!st.useLocalImage && boardHere && list.length > 1 && (
          <label className="field">
            <span className="field-label">Version</span>
            <select
              aria-label="Velmora OS version"
              value={release?.version ?? ""}
              onChange={(e) => app.setChosenVersion(e.target.value)}
            >
              {list.map((r, i) => (
                <option key={r.version} value={r.version}>
                  {`${r.version}${i === 0 ? " (latest)" : ""}${releaseTag(r)} — ${dateText(r.created_at)}`}
                </option>
              ))}
            </select>
          </label>
        )}
        <button
          type="button"
          className={`choice-card source-card${st.useLocalImage ? " selected" : ""}`}
          aria-pressed={st.useLocalImage}
          onClick={app.pickLocalImage}
        >
          <span className="choice-title">Use custom .img</span>
          <span className="choice-sub">
            {st.useLocalImage && st.localImagePath ? fileName(st.localImagePath) : "Browse for a local .img, .xz or .gz file"}
          </span>
        </button>
      </div>
    </StepPage>
  );
}
