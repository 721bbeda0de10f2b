// Smaller behaviours of the setup pages, the write's end screens and the fleet views: the SSH
// key choice.
import { eq, ok, patches, text, until } from "./expect.mjs";
import { key, scenario } from "./scenario.mjs";
import { heading } from "./flow.mjs";

const toAccess = async (page) => {
  await until(async () => /·/.test(await text(page, "[data-testid=release-line]")), "release line");
  for (const next of ["Network", "Access"]) {
    await page.locator(".btn-next").click();
    await until(async () => (await heading(page)) === next, next);
  }
};

export const tests = {
  async "Another key on a fresh profile keeps SSH login on with a key"(t) {
    const page = await t.open(scenario({ detect_ssh_keys: { value: [{ label: "id_ed25519.pub", contents: key }] } }));
    await toAccess(page);
    await page.locator("#access-advanced > summary").click();
    await page.getByRole("radio", { name: "Another key" }).check();
    await until(async () => (await patches(t, page)).some((p) => p.authorizedKey === ""), "the empty key stored");
    eq((await patches(t, page)).find((p) => p.authorizedKey === ""), { authorizedKey: "", sshMode: "key-only" });
    await page.locator("#ssh-key").waitFor();
    ok((await text(page, "#access-advanced > summary")).includes("SSH login: SSH key"), "the mode stays SSH key");
    eq(await page.getByText("SSH is turned off. Manage this drone from its web dashboard instead.").count(), 0, "SSH not switched off");
    // Once the mode is stored, picking a key and then Another key changes only the key.
    await page.locator("[name=ssh-key-choice]").first().check();
    await until(async () => (await patches(t, page)).some((p) => p.authorizedKey === key), "the detected key picked");
    await page.getByRole("radio", { name: "Another key" }).check();
    await until(async () => (await patches(t, page)).filter((p) => p.authorizedKey === "").length === 2, "second pick");
    eq((await patches(t, page)).filter((p) => p.authorizedKey === "").at(-1), { authorizedKey: "" });
  },
};
