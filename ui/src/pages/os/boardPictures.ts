// Board drawings by board id (our own artwork, drawn by scripts/draw-artwork.mjs).
const files = import.meta.glob<string>("../../assets/boards/*.svg", { eager: true, query: "?url", import: "default" });

const byId: Record<string, string> = {};
for (const [path, url] of Object.entries(files)) {
  const id = path.split("/").pop()!.replace(/\.svg$/, "");
  byId[id] = url;
}

export const boardPicture = (id: string): string | null => byId[id] ?? null;
