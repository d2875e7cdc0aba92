// The advanced gaming review on Início: after an analysis of the gaming desktop, "Revisar testes
// avançados" lists the adapters DxDiag reports, the limits and the four experiments with the
// Recall row (unavailable on 22631) in the review's list; the MMCSS row is chosen, a restore
// point protects the review, the batch writes Priority 6 in the simulated registry, and
// Restauração brings 2 back.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { analyse, closeWindow, machineState, openWindow, saveScreenshotPath } from "./support.mjs";

const GAMES = ["software", "microsoft", "windows nt", "currentversion", "multimedia", "systemprofile", "tasks", "games"];
const EXPERIMENTS = ["foreground_scheduling", "game_mmcss_priority", "hags_enable", "mpo_disable", "recall_snapshots"];

// The Games key's Priority as a number: the machine keeps its registry as a tree of {keys, values}
// below each root, names in any case.
const priority = (installation) => {
  let node = (machineState(installation).registry || {}).HKLM;
  for (const part of GAMES) {
    const keys = (node && node.keys) || {};
    node = keys[Object.keys(keys).find((name) => name.toLowerCase() === part)];
  }
  const values = (node && node.values) || {};
  const value = values[Object.keys(values).find((name) => name.toLowerCase() === "priority")];
  if (value && typeof value === "object") return Number(value.data);
  if (typeof value === "string" && value.startsWith("dword:")) return parseInt(value.slice(6), 16);
  return value;
};

const clickForReply = async (page, selector, name, timeout = 60000) => {
  const [response] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/call/" + name, { timeout }),
    page.click(selector),
  ]);
  return response.json();
};

const shownRows = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll("#rows-body tr")).map((tr) => ({
      id: tr.dataset.id,
      status: tr.dataset.status,
      enabled: !tr.querySelector(".row-pick").disabled,
    })),
  );

describe("the advanced gaming review on the gaming desktop", () => {
  let window;
  before(async () => {
    window = await openWindow("gaming-desktop");
  });
  after(async () => closeWindow(window));

  test("reviewed, the MMCSS priority applied under a restore point and restored on Restauração", async () => {
    const page = window.page;
    const analysis = await analyse(page);
    assert.equal(analysis.ok, true, JSON.stringify(analysis));
    assert.equal(await page.isVisible("#gaming-review"), true);
    const before = (await shownRows(page)).length;

    await page.check("#gaming-symptoms");
    const reviewed = await clickForReply(page, "#gaming-review-button", "review_gaming_options");
    assert.equal(reviewed.ok, true, JSON.stringify(reviewed));
    assert.equal(reviewed.data.settings_id, analysis.data.settings_id);
    assert.deepEqual(
      reviewed.data.rows.map((row) => row.id),
      EXPERIMENTS,
    );
    await page.waitForFunction(() => !document.getElementById("gaming-review-result").hidden);
    const adapters = await page.$$eval("#gaming-adapters li", (items) => items.map((li) => li.textContent));
    assert.deepEqual(adapters, [
      "NVIDIA GeForce RTX 4070 SUPER — HAGS com suporte Stable · ativo no driver",
      "AMD Radeon(TM) Graphics — HAGS com suporte Stable · ativo no driver",
    ]);
    assert.equal((await page.$$("#gaming-limits li")).length, 4);
    assert.equal(
      await page.textContent("#gaming-review-status"),
      "Revisão local concluída. Compare os testes compatíveis após reiniciar.",
    );

    // The five rows took the place of the analysis's own, once each; only the MMCSS priority can
    // be chosen.
    const rows = await shownRows(page);
    assert.equal(rows.length, before);
    for (const id of EXPERIMENTS) assert.equal(rows.filter((row) => row.id === id).length, 1, id);
    const byId = Object.fromEntries(rows.map((row) => [row.id, row]));
    assert.deepEqual(
      EXPERIMENTS.map((id) => [id, byId[id].status]),
      [
        ["foreground_scheduling", "unavailable"],
        ["game_mmcss_priority", "ready"],
        ["hags_enable", "already"],
        ["mpo_disable", "unavailable"],
        ["recall_snapshots", "unavailable"],
      ],
    );
    await page.screenshot({ path: saveScreenshotPath("gaming-review.png"), fullPage: true });

    // A restore point protects the review; the one row is applied.
    const point = await clickForReply(page, "#create-point-button", "create_restore_point", 120000);
    assert.equal(point.ok, true, JSON.stringify(point));
    await page.waitForFunction(() => document.getElementById("protection").dataset.state === "point");
    await page.evaluate(() => {
      document.querySelectorAll("#rows-body tr").forEach((tr) => {
        const box = tr.querySelector(".row-pick");
        if (!box.disabled && box.checked !== (tr.dataset.id === "game_mmcss_priority")) box.click();
      });
    });
    if (await page.isVisible("#apply-power")) await page.uncheck("#apply-power");
    await page.check("#apply-consent");
    const applied = await clickForReply(page, "#apply-button", "apply_optimizations");
    assert.equal(applied.ok, true, JSON.stringify(applied));
    assert.deepEqual(
      applied.data.map((row) => [row.id, row.status]),
      [["game_mmcss_priority", "done"]],
      JSON.stringify(applied.data),
    );
    assert.equal(priority(window.installation), 6);

    // Restauração lists the record; restoring it puts 2 back.
    await page.click('.menu-item[data-target="restore"]');
    await page.waitForFunction(() => document.getElementById("page-restore").dataset.state === "loaded");
    const choice = await page.evaluate(() =>
      Array.from(document.querySelectorAll("#restore-choices .restore-choice"))
        .map((li) => li.dataset.id)
        .find((id) => id.endsWith(":game_mmcss_priority")),
    );
    assert.ok(choice, "the MMCSS record is listed");
    await page.check(`.restore-choice[data-id="${choice}"] .restore-pick`);
    await page.check("#restore-consent");
    const restored = await clickForReply(page, "#restore-selected-button", "restore");
    assert.equal(restored.ok, true, JSON.stringify(restored));
    await page.waitForFunction(() => document.getElementById("restore-status").textContent.startsWith("Restauração concluída"));
    assert.equal(priority(window.installation), 2);
  });
});
