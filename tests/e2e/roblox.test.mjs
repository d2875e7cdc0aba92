// Roblox on the home notebook, closed: choose the default folder, analyse, protect the offer with a
// restore point, apply the base preferences and two optional flags (the flag file is created),
// restore everything through Restauração and find ClientAppSettings.json gone and the XML byte for
// byte again. The card is looked at in both window sizes.
import assert from "node:assert/strict";
import fs from "node:fs";
import { describe, test } from "node:test";

import { closeWindow, driveFile, editedImage, openPage, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const XML = "C:\\Users\\maria\\AppData\\Local\\Roblox\\GlobalBasicSettings_13.xml";
const FLAGS =
  "C:\\Users\\maria\\AppData\\Local\\Roblox\\Versions\\version-4f6d2e1b9a8c7d05\\ClientSettings\\ClientAppSettings.json";

function robloxClosed(installation) {
  return editedImage(installation, "home-notebook", (image) => {
    image.processes = (image.processes || []).filter((p) => !String(p.name || "").toLowerCase().startsWith("roblox"));
    image.system_restore = image.system_restore || {};
    image.system_restore.enabled = true;
  });
}

describe("Roblox", () => {
  test("analyse, protect, apply the base and two flags, restore both files", async () => {
    let window;
    try {
      window = await openWindow(robloxClosed);
      const { page, installation } = window;
      const original = fs.readFileSync(driveFile(installation, XML));
      await openPage(page, "games");
      for (const size of [{ width: 1280, height: 800 }, { width: 1024, height: 700 }]) {
        await page.setViewportSize(size);
        await page.locator("#roblox-card").scrollIntoViewIfNeeded();
        await page.screenshot({ path: saveScreenshotPath(`roblox-card-${size.width}x${size.height}.png`) });
        const box = await page.locator("#roblox-card").boundingBox();
        assert.ok(box && box.width <= size.width, JSON.stringify(box));
      }

      const folder = await replyOf(page, "select_roblox_folder", () => page.click("#roblox-folder-default"));
      assert.equal(folder.ok, true, JSON.stringify(folder));
      await page.check("#roblox-limit-fps");
      const analysis = await replyOf(page, "analyze_roblox", () => page.click("#roblox-analyze-button"));
      assert.equal(analysis.ok, true, JSON.stringify(analysis));
      assert.equal(analysis.data.advanced.available, true, JSON.stringify(analysis.data.advanced));
      await page.waitForSelector("#roblox-review:not([hidden])");
      for (const flag of ["FIntFRMMinGrassDistance", "FIntFRMMaxGrassDistance"]) {
        await page.locator(`.roblox-row[data-key="advanced:${flag}"] .roblox-choice`).check();
      }

      const point = await replyOf(page, "create_restore_point", () => page.click("#roblox-point-button"));
      assert.equal(point.ok, true, JSON.stringify(point));
      await page.check("#roblox-consent");
      const applied = await replyOf(page, "apply_roblox", () => page.click("#roblox-apply-button"));
      assert.equal(applied.ok, true, JSON.stringify(applied));
      assert.ok(applied.data.every((row) => row.status === "done"), JSON.stringify(applied.data));
      await page.waitForSelector("#roblox-results li");
      const flags = JSON.parse(fs.readFileSync(driveFile(installation, FLAGS), "utf8"));
      assert.deepEqual(flags, { FIntFRMMinGrassDistance: "0", FIntFRMMaxGrassDistance: "0" });
      assert.ok(!fs.readFileSync(driveFile(installation, XML)).equals(original));
      await page.screenshot({ path: saveScreenshotPath("roblox-applied.png") });

      await page.click("#roblox-restore-link");
      await page.waitForFunction(() => document.getElementById("page-restore").dataset.state === "loaded");
      const titles = await page.$$eval("#restore-choices .restore-choice .restore-title", (items) =>
        items.map((item) => item.textContent),
      );
      assert.ok(titles.some((title) => title.startsWith("Roblox · ")), JSON.stringify(titles));
      await page.check("#restore-consent");
      const restored = await replyOf(page, "restore", () => page.click("#restore-all-button"));
      assert.equal(restored.ok, true, JSON.stringify(restored));
      assert.ok(!fs.existsSync(driveFile(installation, FLAGS)));
      assert.ok(fs.readFileSync(driveFile(installation, XML)).equals(original));
    } finally {
      await closeWindow(window);
    }
  });
});
