// Steps shared by the browser tests that need a write: through the setup pages to Storage,
// the Write button, and a whole write that restores a backed-up drone's settings onto it again.
import { patches, text, until } from "./expect.mjs";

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

// From the first page to "Card ready", restoring the backup of `hostname` as the same drone
// (its first listed backup), with the root password acknowledged on Access.
export async function writeRestoringTheSameDrone(t, page, hostname) {
  await until(async () => /·/.test(await text(page, "[data-testid=release-line]")), "release line");
  await page.locator(".btn-next").click();
  await until(async () => (await heading(page)) === "Network", "network");
  await page.getByRole("switch", { name: "Restore settings" }).click();
  await page.locator("#restore-drone").check();
  await page.locator("#restore-same-drone").click();
  await until(async () => (await patches(t, page)).some((p) => p.hostname === hostname), "same drone");
  await page.locator(".btn-next").click();
  await until(async () => (await heading(page)) === "Access", "access");
  await page.getByRole("button", { name: "I've saved it elsewhere" }).click();
  await page.locator(".btn-next").click();
  await until(async () => (await heading(page)) === "Storage", "storage");
  await startWrite(page);
  await page.getByText("Card ready").waitFor();
}
