// Referências on a simulated machine: the installation's reference list shown entry by entry, one
// source opened through the shell (the machine records the opening), and a source outside the
// build's allowed address refused with its sentence and nothing opened.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { closeWindow, machineState, openPage, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

describe("the adjustment reference", () => {
  test("lists the entries, opens a source and refuses one outside the allowed address", async () => {
    let window;
    try {
      window = await openWindow();
      const { page, installation } = window;
      const file = path.join(installation.install, "assets", "tweak-reference.json");
      const catalogue = JSON.parse(fs.readFileSync(file, "utf8"));
      const ids = catalogue.settings.map((entry) => entry.id);

      await openPage(page, "reference");
      await page.waitForFunction((n) => document.querySelectorAll("#reference-list li").length === n, ids.length);
      const shown = await page.$$eval("#reference-list li", (items) => items.map((item) => item.dataset.reference));
      assert.deepEqual(shown, ids);
      const first = catalogue.settings[0];
      assert.equal(await page.textContent(`[data-reference="${first.id}"] strong`), first.title);

      const before = (machineState(installation).shell_launches || []).length;
      const item = page.locator(`[data-reference="${first.id}"]`);
      const opened = await replyOf(page, "open_adjustment_reference", () => item.getByRole("button").click());
      assert.deepEqual(opened, { ok: true, data: true });
      const launches = machineState(installation).shell_launches || [];
      assert.equal(launches.length, before + 1);
      assert.equal(launches.at(-1).how, "location");
      assert.equal(launches.at(-1).file, first.source);
      assert.equal(await item.locator(".reference-status").textContent(), "Fonte aberta no navegador.");

      // An entry whose source lies elsewhere: shown like the others, its opening refused.
      catalogue.settings.push({ id: "fora", title: "Fonte de fora", source: "https://example.com/ajuste.md" });
      fs.writeFileSync(file, JSON.stringify(catalogue));
      await openPage(page, "support");
      await openPage(page, "reference");
      await page.waitForSelector('[data-reference="fora"]');
      const outside = page.locator('[data-reference="fora"]');
      const refused = await replyOf(page, "open_adjustment_reference", () => outside.getByRole("button").click());
      assert.equal(refused.ok, false);
      assert.equal(refused.error, "Origem não permitida.");
      await page.waitForFunction(
        () => document.querySelector('[data-reference="fora"] .reference-status').textContent === "Origem não permitida.",
      );
      assert.equal((machineState(installation).shell_launches || []).length, before + 1, "nothing more was opened");
      await page.screenshot({ path: saveScreenshotPath("reference.png"), fullPage: true });
    } finally {
      await closeWindow(window);
    }
  });
});
