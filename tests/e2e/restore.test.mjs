// The restoration page after the main road: two Windows rows applied through the analysis, the
// program's own backups and the batch apply; Restauração lists both, one is restored and gone
// with the simulated machine's value back, then everything is restored.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { analyse, closeWindow, machineState, openWindow, saveScreenshotPath } from "./support.mjs";

// Two Windows preferences the gaming desktop holds at their defaults, and where the simulated
// machine keeps them.
const ROWS = {
  menu_show_delay: "SPI_GETMENUSHOWDELAY",
  menu_animation: "SPI_GETMENUANIMATION",
};

const parameters = (installation) => machineState(installation).system_parameters;

const shownChoices = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll("#restore-choices .restore-choice")).map((li) => ({
      id: li.dataset.id,
      title: li.querySelector(".restore-title").textContent,
    })),
  );

// Restores through the page and answers the reply, once the page has read the journals again.
async function restoreFromPage(page, click) {
  await page.check("#restore-consent");
  const [response] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/call/restore"),
    page.click(click),
  ]);
  const reply = await response.json();
  await page.waitForFunction(() => document.getElementById("restore-status").textContent.startsWith("Restauração concluída"));
  return reply;
}

describe("the restoration page on the gaming desktop", () => {
  let window;
  before(async () => {
    window = await openWindow("gaming-desktop");
  });
  after(async () => closeWindow(window));

  test("two applied Windows rows, one restored from the page, then everything", async () => {
    const page = window.page;
    const original = parameters(window.installation);

    // The road: analysis, the program's own backups, the two rows without the plan switch.
    const analysis = await analyse(page);
    assert.equal(analysis.ok, true, JSON.stringify(analysis));
    for (const id of Object.keys(ROWS)) {
      assert.equal(analysis.data.settings.find((row) => row.id === id).status, "ready", id);
    }
    await page.check("#backups-consent");
    await page.click("#approve-backups-button");
    await page.waitForFunction(() => document.getElementById("protection").dataset.state === "backups");
    await page.evaluate((ids) => {
      document.querySelectorAll("#rows-body tr").forEach((tr) => {
        const box = tr.querySelector(".row-pick");
        if (!box.disabled && box.checked !== ids.includes(tr.dataset.id)) box.click();
      });
    }, Object.keys(ROWS));
    if (await page.isVisible("#apply-power")) await page.uncheck("#apply-power");
    await page.check("#apply-consent");
    const [applyResponse] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/call/apply_optimizations"),
      page.click("#apply-button"),
    ]);
    const applied = await applyResponse.json();
    assert.equal(applied.ok, true, JSON.stringify(applied));
    assert.deepEqual(
      applied.data.map((row) => [row.id, row.status]),
      Object.keys(ROWS).map((id) => [id, "done"]),
    );
    const changed = parameters(window.installation);
    for (const key of Object.values(ROWS)) assert.notEqual(changed[key], original[key], key);

    // Restauração lists both, one choice per record.
    await page.click('.menu-item[data-target="restore"]');
    await page.waitForFunction(() => document.getElementById("page-restore").dataset.state === "loaded");
    assert.equal(await page.isVisible("#page-restore"), true);
    assert.equal(await page.isHidden("#page-home"), true);
    const listed = await shownChoices(page);
    assert.equal(listed.length, 2, JSON.stringify(listed));
    const byName = Object.fromEntries(
      Object.keys(ROWS).map((name) => [name, listed.find((choice) => choice.id.endsWith(":" + name))]),
    );
    for (const [name, choice] of Object.entries(byName)) {
      assert.ok(choice, name);
      assert.match(choice.id, new RegExp("^manual:[^:]+:" + name + "$"));
    }
    assert.equal(await page.isHidden("#restore-partial"), true, "every journal read");

    // One restored: gone from the page, its value back, the other one still changed.
    await page.check(`.restore-choice[data-id="${byName.menu_show_delay.id}"] .restore-pick`);
    const one = await restoreFromPage(page, "#restore-selected-button");
    assert.equal(one.ok, true, JSON.stringify(one));
    assert.deepEqual(
      one.data.results.map((row) => row.status),
      ["done"],
    );
    assert.deepEqual(
      one.data.remaining.map((choice) => choice.id),
      [byName.menu_animation.id],
    );
    assert.deepEqual(
      (await shownChoices(page)).map((choice) => choice.id),
      [byName.menu_animation.id],
    );
    assert.equal(await page.textContent("#restore-results-body tr td:nth-child(2)"), "Restaurado");
    let now = parameters(window.installation);
    assert.equal(now[ROWS.menu_show_delay], original[ROWS.menu_show_delay]);
    assert.equal(now[ROWS.menu_animation], changed[ROWS.menu_animation]);
    await page.screenshot({ path: saveScreenshotPath("restore-one.png"), fullPage: true });

    // Everything: nothing is left to choose and the machine holds its originals.
    const all = await restoreFromPage(page, "#restore-all-button");
    assert.equal(all.ok, true, JSON.stringify(all));
    assert.ok(all.data.results.length >= 1);
    assert.ok(all.data.results.every((row) => row.status === "done"), JSON.stringify(all.data.results));
    assert.deepEqual(await shownChoices(page), []);
    assert.equal(await page.isVisible("#restore-empty"), true);
    now = parameters(window.installation);
    for (const key of Object.values(ROWS)) assert.equal(now[key], original[key], key);
    await page.screenshot({ path: saveScreenshotPath("restore-all.png"), fullPage: true });
  });
});
