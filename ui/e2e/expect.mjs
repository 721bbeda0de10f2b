// Tiny assertion helpers for the browser tests.
import { isDeepStrictEqual, inspect } from "node:util";

export function eq(actual, expected, what = "value") {
  if (!isDeepStrictEqual(actual, expected))
    throw new Error(`${what}: expected ${inspect(expected, { depth: 6 })}, got ${inspect(actual, { depth: 6 })}`);
}

export function ok(cond, what) {
  if (!cond) throw new Error(what);
}

export async function until(fn, what, timeout = 5000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what} (last: ${inspect(last)})`);
}

// The patches sent with update_settings, in order.
export const patches = (t, page) => t.calls(page, "update_settings").then((c) => c.map((a) => a.patch));

export async function text(page, selector) {
  return (await page.locator(selector).first().textContent())?.trim() ?? "";
}

// Nothing sticks out of the window and the sidebar and main area do not overlap.
export async function checkLayout(page) {
  const r = await page.evaluate(() => {
    const box = (sel) => document.querySelector(sel)?.getBoundingClientRect().toJSON() ?? null;
    return {
      w: window.innerWidth, h: window.innerHeight,
      scrollW: document.documentElement.scrollWidth, scrollH: document.documentElement.scrollHeight,
      sidebar: box(".sidebar"), main: box(".main"), next: box(".btn-next"), foot: box(".sidebar-foot"),
      overflowing: [...document.querySelectorAll(".step-content *")].filter((el) => {
        const c = el.closest(".step-content").getBoundingClientRect();
        const b = el.getBoundingClientRect();
        return b.width > 0 && (b.right > c.right + 1 || b.left < c.left - 1);
      }).map((el) => el.className || el.tagName).slice(0, 5),
    };
  });
  ok(r.scrollW <= r.w && r.scrollH <= r.h, `page scrolls: ${r.scrollW}x${r.scrollH} in ${r.w}x${r.h}`);
  ok(r.sidebar && Math.round(r.sidebar.width) === 220, `sidebar is ${r.sidebar?.width}px wide`);
  ok(r.main && r.main.left >= r.sidebar.right - 1, "main area overlaps the sidebar");
  if (r.next) ok(r.next.bottom <= r.h && r.next.right <= r.w, "Next button is cut off");
  ok(r.foot.bottom <= r.h, "sidebar foot is cut off");
  eq(r.overflowing, [], "elements sticking out of the page content");
}
