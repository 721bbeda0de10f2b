import { describe, expect, it } from "vitest";

// Every module of the front end, as text, keyed by its path from here ("./shell/AppRoot.tsx").
const sources = import.meta.glob<string>(["./**/*.ts", "./**/*.tsx"], { query: "?raw", import: "default", eager: true });

// "./a/b.ts" + "../c/d" gives "./c/d".
function join(from: string, target: string): string {
  const parts = from.split("/").slice(0, -1);
  for (const p of target.split("/")) {
    if (p === "..") parts.pop();
    else if (p !== ".") parts.push(p);
  }
  return parts.join("/");
}

// The relative imports of a module that name a module of the tree (type-only ones included:
// they tie the files together just as much for whoever reads them).
function importsOf(path: string, text: string): string[] {
  const found = new Set<string>();
  for (const m of text.matchAll(/(?:import|export)\s[^'"]*?from\s*["']([^"']+)["']|import\s*["']([^"']+)["']/g)) {
    const target = m[1] ?? m[2]!;
    if (!target.startsWith(".")) continue;
    const base = join(path, target);
    const hit = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((c) => c in sources);
    if (hit) found.add(hit);
  }
  return [...found];
}

// The strongly connected components of more than one module (or a module importing itself).
function cycles(graph: Map<string, string[]>): string[][] {
  let next = 0;
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const out: string[][] = [];
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next);
    next++;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) !== index.get(v)) return;
    const component: string[] = [];
    let w: string;
    do {
      w = stack.pop()!;
      onStack.delete(w);
      component.push(w);
    } while (w !== v);
    if (component.length > 1 || (graph.get(v) ?? []).includes(v)) out.push(component.sort());
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return out;
}

describe("module imports", () => {
  const graph = new Map(Object.entries(sources).map(([path, text]) => [path, importsOf(path, text)]));

  it("finds the modules and their imports", () => {
    expect(graph.get("./shell/AppRoot.tsx")).toContain("./write/useWriteFlow.ts");
    expect(cycles(new Map([["a", ["b"]], ["b", ["c"]], ["c", ["a"]], ["d", ["a"]]]))).toEqual([["a", "b", "c"]]);
  });

  it("never import in a circle", () => expect(cycles(graph)).toEqual([]));

  it("keep the shell's shared context free of the write flow's implementation", () =>
    expect(graph.get("./shell/appContext.ts")!.filter((p) => p.startsWith("./write/"))).toEqual(["./write/types.ts"]));
});
