// The main road on the Início page: on the gaming desktop with Power saver active, an analysis
// offers Balanced, the user approves the program's own backups, chooses two Windows rows and the
// plan switch, consents and applies. The progress rows arrive as window events, every result is
// "done", and the simulated machine holds the new plan and values: a new analysis finds the two
// rows already set.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { analyse, closeWindow, editedImage, machineState, openWindow, saveScreenshotPath } from "./support.mjs";

const POWER_SAVER = "a1841308-3541-4fab-bc81-f71556f20b4a";
const BALANCED = "381b4222-f694-41f0-9685-ff5bb260df2e";

describe("applying the chosen rows on the gaming desktop", () => {
  let window;
  before(async () => {
    window = await openWindow((installation) =>
      editedImage(installation, "gaming-desktop", (image) => {
        image.power.active_plan = POWER_SAVER;
      }),
    );
  });
  after(async () => closeWindow(window));

  test("backups approved, two rows and the plan switch applied with their progress", async () => {
    const page = window.page;
    const reply = await analyse(page);
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.data.preview.after, BALANCED);
    assert.equal(await page.isVisible("#apply-step"), true);

    // The review is protected by the program's own backups.
    await page.check("#backups-consent");
    await page.click("#approve-backups-button");
    await page.waitForFunction(() => document.getElementById("protection").dataset.state === "backups");

    // Two plain Windows rows, nothing else.
    const chosen = reply.data.settings
      .filter((row) => row.status === "ready" && !String(row.id).includes(":") && row.requires_admin !== true)
      .slice(0, 2)
      .map((row) => row.id);
    assert.equal(chosen.length, 2, "two rows to choose");
    await page.evaluate((ids) => {
      document.querySelectorAll("#rows-body tr").forEach((tr) => {
        const box = tr.querySelector(".row-pick");
        if (!box.disabled && box.checked !== ids.includes(tr.dataset.id)) box.click();
      });
    }, chosen);
    assert.equal(await page.isChecked("#apply-power"), true, "the offer starts included");
    const summary = await page.textContent("#apply-chosen");
    assert.match(summary, /^Ajustes escolhidos: /);
    assert.match(summary, /Com a troca do plano de energia\.$/);

    // Every progress event the page receives.
    await page.evaluate(() => {
      window.__progress = [];
      window.addEventListener("velqora-optimization-progress", (event) => window.__progress.push(event.detail));
    });
    await page.check("#apply-consent");
    const [response] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/call/apply_optimizations"),
      page.click("#apply-button"),
    ]);
    const applied = await response.json();
    assert.equal(applied.ok, true, JSON.stringify(applied));
    const rows = applied.data;
    assert.deepEqual(
      rows.map((row) => [row.id, row.status]),
      [["power", "done"], ...chosen.map((id) => [id, "done"])],
    );
    await page.waitForFunction(() => document.getElementById("apply-status").textContent.startsWith("Aplicação concluída"));

    // Each row arrived as an event, working and then finished, in order, its text intact.
    const events = await page.evaluate(() => window.__progress);
    assert.ok(events.every((detail) => detail.run_id === reply.data.settings_id));
    assert.deepEqual(
      events.map((detail) => [detail.row.id, detail.row.status]),
      rows.flatMap((row) => [[row.id, "working"], [row.id, "done"]]),
    );
    for (const row of rows) {
      const finished = events.find((detail) => detail.row.id === row.id && detail.row.status === "done");
      assert.deepEqual(finished.row, row);
    }

    // The progress list and the result rows.
    const shown = await page.evaluate(() => ({
      progress: Array.from(document.querySelectorAll("#apply-progress li")).map((li) => [
        li.querySelector(".progress-title").textContent,
        li.dataset.status,
      ]),
      results: Array.from(document.querySelectorAll("#apply-results-body tr")).map((tr) => [
        tr.dataset.id,
        tr.dataset.status,
        tr.children[2].textContent,
      ]),
      note: document.getElementById("apply-note").hidden,
      review: document.getElementById("analysis-result").dataset.review,
    }));
    assert.deepEqual(
      shown.progress,
      rows.map((row) => [row.title, "done"]),
    );
    assert.deepEqual(
      shown.results,
      rows.map((row) => [row.id, "done", row.message]),
    );
    assert.equal(shown.note, true, "nothing to review");
    assert.equal(shown.review, "used");
    await page.screenshot({ path: saveScreenshotPath("apply-gaming-desktop.png"), fullPage: true });

    // The machine holds the new plan; a new analysis reads the two rows as already set.
    assert.equal(machineState(window.installation).power.active_plan, BALANCED);
    const again = await analyse(page);
    assert.equal(again.ok, true, JSON.stringify(again));
    for (const id of chosen) {
      assert.equal(again.data.settings.find((row) => row.id === id).status, "already", id);
    }
    assert.equal(again.data.preview, null, "Balanced is active now");
  });
});
