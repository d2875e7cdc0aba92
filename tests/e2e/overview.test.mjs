// Início's counters on the simulated gaming desktop: the computation is held at its checkpoint
// after the Windows rows, so the card shows the partial counts of Windows and browsers first,
// then, released, the complete counts with the installed games, at the window's two common sizes.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { closeWindow, editedImage, openWindow, saveScreenshotPath } from "./support.mjs";

const RELEASE = "continuar-contagem";

async function card(page) {
  return page.evaluate(() => ({
    state: document.getElementById("overview").dataset.state,
    areas: Array.from(document.querySelectorAll("#overview-areas .overview-area")).map((item) => ({
      id: item.dataset.area,
      title: item.querySelector(".overview-area-title").textContent,
      count: item.querySelector(".overview-area-count").textContent,
    })),
    total: document.getElementById("overview-total").textContent,
    status: document.getElementById("overview-status").textContent,
  }));
}

describe("Início's counters", () => {
  let window;
  before(async () => {
    window = await openWindow((installation) =>
      editedImage(installation, "gaming-desktop", (image) => {
        image.faults = [{ kind: "hold_at", target: "overview.windows", value: RELEASE }];
      }),
    );
  });
  after(async () => closeWindow(window));

  test("partial counts of Windows and browsers first, then the complete ones", async () => {
    const { page, installation } = window;
    // Held after the Windows rows: the page's polling shows their areas as a partial count.
    await page.waitForFunction(
      () =>
        document.getElementById("overview").dataset.state === "partial" &&
        document.getElementById("overview-status").textContent.includes("verificando jogos"),
      null,
      { polling: 100 },
    );
    const partial = await card(page);
    assert.deepEqual(
      partial.areas.map((area) => [area.id, area.title]),
      [
        ["windows", "Windows"],
        ["browsers", "Navegadores"],
      ],
    );
    assert.match(partial.status, /^Contagem parcial · Windows e navegadores conferidos; verificando jogos e programas…$/);
    assert.match(partial.total, /^\d+ ajustes disponíveis para aplicar, de \d+ controles do catálogo$/);
    const reply = await page.evaluate(() => window.velqora.call("optimization_overview", false));
    assert.equal(reply.ok, true);
    assert.equal(reply.data.partial, true);
    assert.equal(reply.data.refreshing, true);

    for (const size of [
      { width: 1280, height: 800 },
      { width: 1024, height: 700 },
    ]) {
      await page.setViewportSize(size);
      const fits = await page.$$eval("#overview-areas .overview-area", (items) =>
        items.every((item) => item.getBoundingClientRect().right <= document.documentElement.clientWidth),
      );
      assert.equal(fits, true, `${size.width}×${size.height}`);
      await page.locator("#overview").screenshot({ path: saveScreenshotPath(`overview-partial-${size.width}x${size.height}.png`) });
    }

    // Released: the computation completes and the card shows the catalogue's counts.
    fs.writeFileSync(path.join(installation.sim, RELEASE), "");
    await page.waitForFunction(() => document.getElementById("overview").dataset.state === "complete", null, {
      polling: 100,
    });
    const complete = await card(page);
    // Then the desktop's installed games, as the installed-games batch would offer them.
    assert.deepEqual(
      complete.areas.map((area) => area.id),
      ["windows", "browsers", "fortnite", "valorant", "cs2", "apex", "gta"],
    );
    const result = (await page.evaluate(() => window.velqora.call("optimization_overview", false))).data;
    // Counter-Strike 2, Apex and GTA V keep no settings file the program recognises: unconfirmed,
    // so the count says it is a partial reading.
    assert.equal(result.partial, true, JSON.stringify(result));
    assert.match(result.note, / Leitura parcial de jogos ou programas\.$/);
    assert.equal(result.scope, "Disponíveis para aplicar");
    assert.equal(complete.status, result.note);
    assert.equal(complete.total, `${result.remaining} ajustes disponíveis para aplicar, de ${result.total} controles do catálogo`);
    assert.equal(complete.areas[0].count, String(result.areas[0].remaining));
    const progress = (await page.evaluate(() => window.velqora.call("optimization_overview_progress"))).data;
    assert.equal(progress.complete, true);
    assert.equal(progress.scope, "Disponibilidade atualizada.");
    for (const size of [
      { width: 1280, height: 800 },
      { width: 1024, height: 700 },
    ]) {
      await page.setViewportSize(size);
      await page.locator("#overview").screenshot({ path: saveScreenshotPath(`overview-complete-${size.width}x${size.height}.png`) });
    }
  });
});
