import { describe, expect, it } from "vitest";
import { RunScope } from "./runScope";

describe("run scope", () => {
  it("keeps values for the run, tells its watchers, and drops late writes once the run ended", () => {
    const scope = new RunScope();
    let told = 0;
    scope.watch(() => told++);
    expect(scope.value("n", () => 1)).toBe(1);
    scope.set("n", (n: number) => n + 1, () => 0);
    scope.set("n", 2, () => 0);
    expect([scope.value("n", () => 0), told]).toEqual([2, 1]);
    scope.end();
    scope.set("n", 5, () => 0);
    expect([scope.value("n", () => 0), told, scope.alive]).toEqual([2, 1, false]);
  });

  it("makes a kept thing once and stops it when the run ends", () => {
    const scope = new RunScope();
    const stopped: string[] = [];
    let made = 0;
    const make = () => ({ id: `loop-${++made}` });
    const a = scope.keep("loop", make, (t) => stopped.push(t.id));
    const b = scope.keep("loop", make, (t) => stopped.push(t.id));
    expect(a).toBe(b);
    expect(stopped).toEqual([]);
    scope.end();
    scope.end();
    expect([made, stopped]).toEqual([1, ["loop-1"]]);
  });
});
