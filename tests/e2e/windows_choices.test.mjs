// The Windows choices on Início: the gaming desktop's analysis lists them under their
// "Windows · …" categories with the restart note where it applies; the System Protection
// confirmation appears only because "Desabilitar Recuperação do Sistema" is offered, is sent on its
// own, and only then does the batch switch System Protection off (DisableSR 1 in the simulated
// registry). Restauração takes the choice back without asking again: the value is gone.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { analyse, closeWindow, machineState, openWindow, saveScreenshotPath } from "./support.mjs";

const RESTORE_KEY = ["software", "policies", "microsoft", "windows nt", "systemrestore"];

// DisableSR as a number, or undefined when the value (or its key) is not there.
const disableSr = (installation) => {
  let node = (machineState(installation).registry || {}).HKLM;
  for (const part of RESTORE_KEY) {
    const keys = (node && node.keys) || {};
    node = keys[Object.keys(keys).find((name) => name.toLowerCase() === part)];
  }
  const values = (node && node.values) || {};
  const value = values[Object.keys(values).find((name) => name.toLowerCase() === "disablesr")];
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

const rowsIn = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll("#rows-body details.row-group")).map((group) => ({
      group: group.dataset.group,
      rows: Array.from(group.querySelectorAll("tr")).map((tr) => ({
        id: tr.dataset.id,
        status: tr.dataset.status,
        note: tr.querySelector(".row-note") ? tr.querySelector(".row-note").textContent : "",
      })),
    })),
  );

describe("the Windows choices on the gaming desktop", () => {
  let window;
  before(async () => {
    window = await openWindow("gaming-desktop");
  });
  after(async () => closeWindow(window));

  test("System Protection switched off under its own confirmation and restored on Restauração", async () => {
    const page = window.page;
    const analysis = await analyse(page);
    assert.equal(analysis.ok, true, JSON.stringify(analysis));

    // The choices are grouped by their categories; none is marked.
    const groups = await rowsIn(page);
    const choiceGroups = groups.filter((g) => g.group.startsWith("Windows · "));
    const names = choiceGroups.map((g) => g.group);
    for (const name of ["Windows · Sistema", "Windows · Unidades de disco", "Windows · Rede", "Windows · Explorador"]) {
      assert.ok(names.includes(name), name + " in " + JSON.stringify(names));
    }
    const disks = choiceGroups.find((g) => g.group === "Windows · Unidades de disco");
    const row = disks.rows.find((r) => r.id === "session:system_restore_off");
    assert.equal(row.status, "ready");
    assert.equal(row.note, "");
    const network = choiceGroups.find((g) => g.group === "Windows · Rede");
    assert.equal(network.rows.find((r) => r.id === "session:ipv4_preferred").note, "Exige reiniciar o PC");
    const marked = await page.$$eval('#rows-body tr[data-id^="session:"] .row-pick', (boxes) =>
      boxes.filter((box) => box.checked).length,
    );
    assert.equal(marked, 0);

    // Its own confirmation, sent before anything else.
    assert.equal(await page.isVisible("#system-restore-box"), true);
    const [consent] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/call/authorize_system_restore_disable"),
      page.check("#system-restore-consent"),
    ]);
    assert.deepEqual((await consent.json()).data, { authorized: true });
    await page.waitForFunction(() => document.getElementById("system-restore-status").textContent.startsWith("Confirmação válida"));

    const point = await clickForReply(page, "#create-point-button", "create_restore_point", 120000);
    assert.equal(point.ok, true, JSON.stringify(point));
    await page.waitForFunction(() => document.getElementById("protection").dataset.state === "point");
    await page.evaluate(() => {
      document.querySelectorAll("#rows-body tr").forEach((tr) => {
        const box = tr.querySelector(".row-pick");
        if (!box.disabled && box.checked !== (tr.dataset.id === "session:system_restore_off")) box.click();
      });
    });
    if (await page.isVisible("#apply-power")) await page.uncheck("#apply-power");
    await page.check("#apply-consent");
    const applied = await clickForReply(page, "#apply-button", "apply_optimizations");
    assert.equal(applied.ok, true, JSON.stringify(applied));
    assert.deepEqual(
      applied.data.map((r) => [r.id, r.status]),
      [["session:system_restore_off", "done"]],
      JSON.stringify(applied.data),
    );
    assert.equal(disableSr(window.installation), 1);
    await page.screenshot({ path: saveScreenshotPath("windows-choices.png"), fullPage: true });

    await page.click('.menu-item[data-target="restore"]');
    await page.waitForFunction(() => document.getElementById("page-restore").dataset.state === "loaded");
    const choice = await page.evaluate(() =>
      Array.from(document.querySelectorAll("#restore-choices .restore-choice"))
        .map((li) => li.dataset.id)
        .find((id) => id === "profile_session:session:system_restore_off"),
    );
    assert.ok(choice, "the System Protection record is listed");
    await page.check(`.restore-choice[data-id="${choice}"] .restore-pick`);
    await page.check("#restore-consent");
    const restored = await clickForReply(page, "#restore-selected-button", "restore");
    assert.equal(restored.ok, true, JSON.stringify(restored));
    await page.waitForFunction(() => document.getElementById("restore-status").textContent.startsWith("Restauração concluída"));
    assert.equal(disableSr(window.installation), undefined);
  });
});
