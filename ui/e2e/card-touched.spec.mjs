// The Failed and Stopped screens say the card is partly written only once the write itself has
// reported progress; every failure before that says nothing was written.
import { eq, text, until } from "./expect.mjs";
import { scenario } from "./scenario.mjs";
import { startWrite, toStorage } from "./flow.mjs";

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const settle = (page, name, answer) =>
  until(() => page.evaluate(([n, a]) => window.__fake.settle(n, a), [name, answer]), `held ${name}`);

const IMAGE = 7_500_000_000;
const flash = (phase, done) => ({ phase, bytes_processed: done, total_bytes: IMAGE, percent: (done / IMAGE) * 100, speed_bps: 0 });
// What the job announces when it hands over to the helper, before the authorization dialog.
const handOver = flash("writing", 0);

const NOTHING_FAILED = "Something went wrong before the write started. Nothing was written to the SD card.";
const PARTLY_FAILED = "Something went wrong while writing the SD card. It is partly written and won't boot, so flash it again before using it.";
const NOTHING_STOPPED = "You cancelled before the write started. Nothing was written to the SD card.";
const PARTLY_STOPPED = "You cancelled the write. The card is partly written and won't boot, so flash it again before using it.";

export const tests = {
  async "partly written only when the write itself reported progress"(t) {
    const cases = [
      { name: "authorization dismissed", payloads: [handOver], error: "Authorization was dismissed — nothing was written", screen: "end-failed", sentence: NOTHING_FAILED },
      { name: "card too small", payloads: [flash("decompressing", 900_000_000)], error: "The card is too small for this image: it needs 7.5 GB and holds 4.0 GB", screen: "end-failed", sentence: NOTHING_FAILED },
      { name: "invalid disk path", payloads: [], error: "/dev/sdz is not a removable disk", screen: "end-failed", sentence: NOTHING_FAILED },
      { name: "cancel while preparing the image", payloads: [flash("decompressing", 1_500_000_000)], cancel: true, error: "Flash cancelled", screen: "end-stopped", sentence: NOTHING_STOPPED },
      { name: "a failure during the write", payloads: [handOver, flash("writing", 1_048_576), flash("writing", 300_000_000)], error: "Failed to write /dev/sdb: Input/output error", screen: "end-failed", sentence: PARTLY_FAILED },
      { name: "cancel during the write", payloads: [handOver, flash("writing", 1_048_576)], cancel: true, error: "Flash cancelled", screen: "end-stopped", sentence: PARTLY_STOPPED },
    ];
    const failures = [];
    for (const c of cases) {
      const page = await t.open(scenario({ flash_image: { hold: true }, cancel_flash: { value: null } }, { hostname: "falcon-07" }));
      await toStorage(page);
      await startWrite(page);
      await until(() => page.evaluate(() => window.__fake.heldCount("flash_image") === 1), `${c.name}: flash_image`);
      for (const p of c.payloads) {
        await emit(page, "flasher:flash-progress", p);
        await until(async () => (await text(page, "[data-testid=write-title]")) !== "Preparing…", `${c.name}: ${p.phase} shown`);
      }
      if (c.cancel) {
        await page.getByRole("button", { name: "Cancel" }).click();
        await until(async () => (await t.calls(page, "cancel_flash")).length === 1, `${c.name}: cancel_flash`);
      }
      await settle(page, "flash_image", { error: c.error });
      await page.locator(`[data-testid=${c.screen}]`).waitFor();
      const shown = await text(page, `[data-testid=${c.screen}] .muted`);
      if (shown !== c.sentence) failures.push(`${c.name}: ${shown}`);
      await page.close();
    }
    eq(failures, [], "cases");
  },
};
