// The protection step of the analysis on the Início page: a restore point created with the
// consent prompt accepted on the simulated machine and confirmed for the review; then a new
// analysis protected by the user's explicit approval of the program's own backups.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { analyse, closeWindow, machineState, openWindow, saveScreenshotPath } from "./support.mjs";

const protection = (page) =>
  page.evaluate(() => ({
    state: document.getElementById("protection").dataset.state,
    status: document.getElementById("protection-status").textContent,
    result: document.getElementById("protection-result").textContent,
  }));

describe("protecting the review on the gaming desktop", () => {
  let window;
  before(async () => {
    window = await openWindow("gaming-desktop");
  });
  after(async () => closeWindow(window));

  test("a restore point created and confirmed, then local backups approved for a new review", async () => {
    const page = window.page;
    const points = machineState(window.installation).system_restore.points.length;

    // The image's points are history: the first review is not protected.
    const first = await analyse(page);
    assert.equal(first.ok, true, JSON.stringify(first));
    assert.equal(first.data.point_confirmed, false);
    let shown = await protection(page);
    assert.equal(shown.state, "none");
    assert.equal(
      shown.status,
      "Esta revisão ainda não está protegida. Crie um ponto de restauração ou autorize os backups do Velqora.",
    );
    // Approving needs the explicit choice first.
    assert.equal(await page.getAttribute("#approve-backups-button", "aria-disabled"), "true");

    // The consent prompt is accepted on the simulated machine; the helper takes its second.
    const [created] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/call/create_restore_point", { timeout: 120000 }),
      page.click("#create-point-button"),
    ]);
    const reply = await created.json();
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.data.created, true);
    assert.equal(reply.data.valid_for_review, true);
    await page.waitForFunction(() => document.getElementById("protection").dataset.state === "point");
    shown = await protection(page);
    assert.equal(shown.result, "Ponto Velqora criado e confirmado pelo Windows.");
    assert.match(shown.status, /^Revisão protegida por um ponto de restauração do Windows confirmado\. Válido por mais 2[34] h \d+ min\.$/);
    const made = machineState(window.installation).system_restore.points;
    assert.equal(made.length, points + 1);
    assert.match(made[made.length - 1].description, /^Velqora-[0-9a-f]{32}$/);
    assert.equal(made[made.length - 1].type, "MODIFY_SETTINGS");
    await page.screenshot({ path: saveScreenshotPath("protection-point.png"), fullPage: true });

    // A new analysis: its review is bound to the same point, and the user approves the backups.
    const second = await analyse(page);
    assert.equal(second.data.point_confirmed, true);
    await page.check("#backups-consent");
    const [approved] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/call/authorize_local_backups"),
      page.click("#approve-backups-button"),
    ]);
    const approval = await approved.json();
    assert.equal(approval.ok, true, JSON.stringify(approval));
    assert.equal(approval.data.id, second.data.settings_id);
    await page.waitForFunction(() => document.getElementById("protection").dataset.state === "backups");
    shown = await protection(page);
    assert.equal(shown.status, "Revisão protegida pelos backups dos ajustes do Velqora, sem ponto do Windows.");
    assert.equal(shown.result, "Continuação autorizada com os backups dos ajustes. Sem ponto de restauração do Windows.");
    await page.screenshot({ path: saveScreenshotPath("protection-backups.png"), fullPage: true });

    // There is no way to skip, and no second point was made.
    assert.equal(await page.getByRole("button", { name: /pular/i }).count(), 0);
    assert.equal(machineState(window.installation).system_restore.points.length, points + 1);
  });
});
