// The monitor page on a machine with one primary display at 60 Hz whose driver lists 165 Hz:
// analyse, test the higher rate with the real watcher process beside the program, confirm the
// image, see the new rate on the machine, restore, see the old rate again.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { closeWindow, editedImage, machineState, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const GAMES = new Set(["cs2.exe", "javaw.exe", "java.exe"]);

function oneDisplayAt60(installation) {
  // The watcher is the same program under the recovery helper's name, beside it.
  fs.linkSync(installation.program, path.join(installation.install, "Velqora-Recovery"));
  return editedImage(installation, "gaming-desktop", (image) => {
    image.displays = image.displays.slice(0, 1);
    image.displays[0].current.refresh_hz = 60;
    image.processes = image.processes.filter((p) => !GAMES.has(String(p.name).toLowerCase()));
  });
}

function primaryRate(installation) {
  return machineState(installation).displays[0].current.refresh_hz;
}

describe("the monitor page", () => {
  test("analyse, test 165 Hz, confirm, restore 60 Hz", async () => {
    let window;
    try {
      window = await openWindow(oneDisplayAt60);
      const { page, installation } = window;
      await page.click('.menu-item[data-target="display"]');
      await page.waitForFunction(() => !document.querySelector('[data-page="display"]').hidden);

      const analysis = await replyOf(page, "analyze_display", () => page.click("#display-analyze-button"));
      assert.equal(analysis.ok, true, JSON.stringify(analysis));
      assert.equal(analysis.data.proposal.after.hz, 165);
      await page.waitForSelector("#display-proposal:not([hidden])");
      assert.match(await page.textContent("#display-proposal-text"), /60 Hz.*165 Hz/);

      await page.check("#display-apply-consent");
      const applied = await replyOf(page, "apply_display", () => page.click("#display-apply-button"));
      assert.equal(applied.ok, true, JSON.stringify(applied));
      assert.equal(applied.data.state, "trial");
      await page.waitForSelector("#display-trial:not([hidden])");
      assert.match(await page.textContent("#display-trial-text"), /em \d+ s\./);
      assert.equal(primaryRate(installation), 165);

      await page.check("#display-confirm-consent");
      const confirmed = await replyOf(page, "confirm_display", () => page.click("#display-confirm-button"));
      assert.equal(confirmed.ok, true, JSON.stringify(confirmed));
      assert.equal(confirmed.data.state, "confirmed");
      await page.waitForSelector("#display-trial", { state: "hidden" });
      assert.equal(primaryRate(installation), 165);
      await page.screenshot({ path: saveScreenshotPath("display-confirmed.png") });

      await page.check("#display-restore-consent");
      const restored = await replyOf(page, "restore_display", () => page.click("#display-restore-button"));
      assert.equal(restored.ok, true, JSON.stringify(restored));
      assert.equal(restored.data[0].status, "done");
      await page.waitForFunction(() =>
        document.getElementById("display-status").textContent.includes("Frequência original restaurada e verificada."),
      );
      assert.equal(primaryRate(installation), 60);

      const again = await replyOf(page, "analyze_display", () => page.click("#display-analyze-button"));
      assert.equal(again.data.displays[0].current.hz, 60);
    } finally {
      await closeWindow(window);
    }
  });
});
