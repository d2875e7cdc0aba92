// The reviews beside the analysis on Início, on the gaming desktop: a competitive analysis shows
// the profile badge; the advanced gaming review, run twice, leaves each experiment row once, at
// the end of its group; the processor-power preview offers its keys; and the same review then
// applies the MMCSS row with a marked processor key, which the program writes in the simulated
// machine.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { analyse, closeWindow, machineState, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const EXPERIMENTS = ["foreground_scheduling", "game_mmcss_priority", "hags_enable", "mpo_disable", "recall_snapshots"];

// Each group's row ids, in the order shown.
const groups = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll("#rows-body details.row-group")).map((group) =>
      Array.from(group.querySelectorAll("tr")).map((tr) => tr.dataset.id),
    ),
  );

const activeMinimum = (installation) => {
  const power = machineState(installation).power;
  const plan = power.plans.find((p) => p.guid === power.active_plan);
  return plan.settings.processor_min_percent.ac;
};

describe("the reviews beside the analysis", () => {
  let window;
  before(async () => {
    window = await openWindow("gaming-desktop");
  });
  after(async () => closeWindow(window));

  test("reviewed twice, previewed and applied under one review", async () => {
    const page = window.page;
    const analysis = await analyse(page, "Competitivo / FPS");
    assert.equal(analysis.ok, true, JSON.stringify(analysis));
    await page.waitForFunction(() => !document.getElementById("profile-badge").hidden);
    assert.equal(await page.getAttribute("#profile-badge", "data-complete"), "false");

    for (const round of [1, 2]) {
      const reviewed = await replyOf(page, "review_gaming_options", () => page.click("#gaming-review-button"));
      assert.equal(reviewed.ok, true, JSON.stringify(reviewed));
      assert.equal(reviewed.data.settings_id, analysis.data.settings_id);
      await page.waitForFunction(() => !document.getElementById("gaming-review-button").hasAttribute("aria-disabled"));
      const shown = await groups(page);
      const all = shown.flat();
      for (const id of EXPERIMENTS) assert.equal(all.filter((x) => x === id).length, 1, `${id} in round ${round}`);
      // In every group that holds experiments, they come last, in the review's order.
      for (const group of shown) {
        const mine = group.filter((id) => EXPERIMENTS.includes(id));
        if (mine.length) assert.deepEqual(group.slice(group.length - mine.length), mine, `round ${round}`);
      }
    }

    // The processor-power preview of the active plan (maximum performance, minimum 100 %).
    const preview = await replyOf(page, "preview_cpu_power", () => page.click("#cpu-preview-button"));
    assert.equal(preview.ok, true, JSON.stringify(preview));
    assert.equal(preview.data.purpose, "mixed", "a general analysis with a profile");
    const minimum = preview.data.rows.find((row) => row.id === "minimum");
    assert.ok(minimum && minimum.available, JSON.stringify(preview.data.rows));
    await page.waitForSelector('#cpu-rows li[data-id="minimum"] input.cpu-pick:not([disabled])');
    await page.evaluate(() => {
      document.querySelectorAll("#cpu-rows li").forEach((item) => {
        const box = item.querySelector("input.cpu-pick");
        if (!box.disabled && box.checked !== (item.dataset.id === "minimum")) box.click();
      });
      document.querySelectorAll("#rows-body tr").forEach((tr) => {
        const box = tr.querySelector(".row-pick");
        if (!box.disabled && box.checked !== (tr.dataset.id === "game_mmcss_priority")) box.click();
      });
    });
    await page.screenshot({ path: saveScreenshotPath("review-options.png"), fullPage: true });

    // The same review, protected by a restore point, applies both.
    const point = await replyOf(page, "create_restore_point", () => page.click("#create-point-button"));
    assert.equal(point.ok, true, JSON.stringify(point));
    await page.waitForFunction(() => document.getElementById("protection").dataset.state === "point");
    if (await page.isVisible("#apply-power")) await page.uncheck("#apply-power");
    await page.check("#apply-consent");
    const [request, applied] = await Promise.all([
      page.waitForRequest((r) => new URL(r.url()).pathname === "/call/apply_optimizations"),
      replyOf(page, "apply_optimizations", () => page.click("#apply-button")),
    ]);
    const sent = JSON.parse(request.postData());
    const args = Array.isArray(sent) ? sent : sent.args;
    assert.equal(args[1], analysis.data.settings_id, "the analysis's own review");
    assert.deepEqual(args[7], { id: preview.data.id, selected: ["minimum"] });
    assert.equal(args[8], false, "no Recall consent without its row");
    assert.equal(applied.ok, true, JSON.stringify(applied));
    const statuses = applied.data.map((row) => [row.id === undefined ? "cpu" : row.id, row.status]);
    assert.deepEqual(
      statuses.filter(([id]) => id === "game_mmcss_priority"),
      [["game_mmcss_priority", "done"]],
      JSON.stringify(applied.data),
    );
    assert.ok(
      applied.data.some((row) => row.id === undefined && row.status === "done"),
      JSON.stringify(applied.data),
    );
    assert.equal(activeMinimum(window.installation), minimum.after);
  });
});
