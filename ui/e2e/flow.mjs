// Steps shared by the browser tests that need a write: through the setup pages to Storage,
// and the Write button.
import { text, until } from "./expect.mjs";

export const heading = (page) => text(page, ".step-title");
const order = ["Operating system", "Network", "Access", "Storage"];

// `onAccess` runs on the Access page before its Next (for choices a test needs there).
export async function toStorage(page, onAccess) {
  await until(async () => /·/.test(await text(page, "[data-testid=release-line]")), "release line");
  for (let i = 0; i < 3; i++) {
    if (order[i] === "Access" && onAccess) await onAccess(page);
    await page.locator(".btn-next").click();
    await until(async () => (await heading(page)) === order[i + 1], order[i + 1]);
  }
}

export async function startWrite(page) {
  await page.getByRole("button", { name: "Flash SD Card" }).click();
  await until(async () => ["Writing", "Write"].includes(await heading(page)), "write step");
}
