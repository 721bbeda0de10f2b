import { afterEach, describe, expect, it } from "vitest";
import { QueryObserver } from "@tanstack/react-query";
import { followWindowFocus, makeQueryClient } from "./queryClient";

// A window as far as focus goes: its own focus and blur events, a document that stays visible.
function fakeWindow() {
  const target = new EventTarget() as EventTarget & { document: EventTarget & { visibilityState: string } };
  target.document = Object.assign(new EventTarget(), { visibilityState: "visible" });
  return target;
}

describe("window focus", () => {
  let stop = () => {};
  afterEach(() => stop());

  it("refetches a focus-refreshed list when the window regains focus while staying visible", async () => {
    const win = fakeWindow();
    stop = followWindowFocus(win as unknown as Window);
    const client = makeQueryClient();
    client.mount(); // as the provider does: the cache now hears of focus
    let fetches = 0;
    const observer = new QueryObserver(client, {
      queryKey: ["wifi"],
      queryFn: () => ++fetches,
      refetchOnWindowFocus: "always",
      staleTime: 0,
    });
    const unsubscribe = observer.subscribe(() => {});
    await expect.poll(() => fetches).toBe(1);
    win.dispatchEvent(new Event("blur"));
    win.dispatchEvent(new Event("focus"));
    await expect.poll(() => fetches).toBe(2);
    // A blur alone fetches nothing; hiding and showing the page still counts as coming back.
    win.dispatchEvent(new Event("blur"));
    win.document.visibilityState = "visible";
    win.document.dispatchEvent(new Event("visibilitychange"));
    await expect.poll(() => fetches).toBe(3);
    unsubscribe();
    client.unmount();
  });
});
