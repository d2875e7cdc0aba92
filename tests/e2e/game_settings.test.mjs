// The game settings of Fortnite on the gaming desktop, its settings file chosen beforehand:
// analyse, protect the offer with a restore point, apply the marked options, see the values on
// the simulated drive, restore them through Restauração and find the file byte for byte again.
// VALORANT's review with a frame-rate preference also shows the account's Riot limiters.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { closeWindow, driveFile, editedImage, openPage, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const SETTINGS = "C:\\Users\\Lucas\\AppData\\Local\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
const VALORANT = "C:\\Users\\Lucas\\AppData\\Local\\VALORANT\\Saved\\Config\\6c1f4e2a-na\\Windows";

function withChosenFile(installation) {
  fs.mkdirSync(installation.data, { recursive: true });
  fs.writeFileSync(path.join(installation.data, "fortnite_options.location.json"), JSON.stringify({ file: SETTINGS }));
  return editedImage(installation, "gaming-desktop", (image) => {
    // System Protection on, so that a point can be created for the offer.
    image.system_restore = image.system_restore || {};
    image.system_restore.enabled = true;
  });
}

describe("the game settings", () => {
  test("analyse Fortnite, protect, apply, restore the file byte for byte", async () => {
    let window;
    try {
      window = await openWindow(withChosenFile);
      const { page, installation } = window;
      const original = fs.readFileSync(driveFile(installation, SETTINGS));
      await openPage(page, "games");
      await page.selectOption("#game-ini-game", "fortnite");
      await page.check("#game-ini-pref-low_latency");

      const analysis = await replyOf(page, "analyze_game_ini", () => page.click("#game-ini-analyze-button"));
      assert.equal(analysis.ok, true, JSON.stringify(analysis));
      assert.equal(analysis.data.config_file, SETTINGS);
      assert.ok(analysis.data.rows.length > 0);
      await page.waitForSelector("#game-ini-review:not([hidden])");
      assert.equal(await page.textContent("#game-ini-file"), SETTINGS);
      const vsync = page.locator('.game-ini-row[data-key="bUseVSync"] .game-ini-choice');
      await vsync.check();

      const point = await replyOf(page, "create_restore_point", () => page.click("#game-ini-point-button"));
      assert.equal(point.ok, true, JSON.stringify(point));
      assert.equal(point.data.valid_for_review, false);

      await page.check("#game-ini-consent");
      const applied = await replyOf(page, "apply_game_ini", () => page.click("#game-ini-apply-button"));
      assert.equal(applied.ok, true, JSON.stringify(applied));
      assert.ok(applied.data.every((row) => row.status === "done"));
      await page.waitForSelector("#game-ini-results li");
      const written = fs.readFileSync(driveFile(installation, SETTINGS), "latin1");
      assert.match(written, /bUseVSync=False\r\n/);
      await page.screenshot({ path: saveScreenshotPath("game-settings-applied.png") });

      // Restauração lists the changed keys, and restoring them brings back the very bytes.
      await page.click("#game-ini-restore-link");
      await page.waitForFunction(() => document.getElementById("page-restore").dataset.state === "loaded");
      const titles = await page.$$eval("#restore-choices .restore-choice .restore-title", (items) =>
        items.map((item) => item.textContent),
      );
      assert.ok(titles.includes("Fortnite · V-Sync"), JSON.stringify(titles));
      await page.check("#restore-consent");
      const restored = await replyOf(page, "restore", () => page.click("#restore-all-button"));
      assert.equal(restored.ok, true, JSON.stringify(restored));
      assert.ok(restored.data.results.some((row) => row.title === "Fortnite" && row.status === "done"));
      assert.ok(fs.readFileSync(driveFile(installation, SETTINGS)).equals(original));
    } finally {
      await closeWindow(window);
    }
  });

  test("VALORANT's review shows the account's Riot limiters and applies one of them alone", async () => {
    let window;
    try {
      window = await openWindow((installation) => {
        fs.mkdirSync(installation.data, { recursive: true });
        fs.writeFileSync(
          path.join(installation.data, "valorant_options.location.json"),
          JSON.stringify({ file: VALORANT + "\\GameUserSettings.ini" }),
        );
        return editedImage(installation, "gaming-desktop", (image) => {
          image.files[VALORANT + "\\RiotUserSettings.ini"] = "[Settings]\r\nEAresBoolSettingName::LimitFramerateAlways=True\r\n";
        });
      });
      const { page, installation } = window;
      await openPage(page, "games");
      await page.selectOption("#game-ini-game", "valorant");
      await page.check("#game-ini-pref-unlimit_fps");
      const analysis = await replyOf(page, "analyze_game_ini", () => page.click("#game-ini-analyze-button"));
      assert.equal(analysis.ok, true, JSON.stringify(analysis));
      await page.waitForSelector("#game-ini-review:not([hidden])");
      const riot = page.locator('.game-ini-row.game-ini-riot[data-key="riot:EAresBoolSettingName::LimitFramerateAlways"]');
      assert.equal(await riot.count(), 1);
      assert.equal(await riot.locator(".game-ini-choice").isChecked(), true);
      assert.equal(
        await page.textContent("#game-ini-fps"),
        "Limitadores Riot reconhecidos nesta conta. Revise também V-Sync; o driver pode impor outro teto.",
      );
      await page.screenshot({ path: saveScreenshotPath("game-settings-riot.png") });

      // Only the Riot row: the VALORANT file stays as it was.
      const game = fs.readFileSync(driveFile(installation, VALORANT + "\\GameUserSettings.ini"));
      for (const box of await page.locator(".game-ini-row:not(.game-ini-riot) .game-ini-choice").all()) {
        if (await box.isEnabled()) await box.uncheck();
      }
      await page.check("#game-ini-backups-consent");
      const approved = await replyOf(page, "authorize_local_backups", () => page.click("#game-ini-backups-button"));
      assert.equal(approved.ok, true, JSON.stringify(approved));
      await page.check("#game-ini-consent");
      const applied = await replyOf(page, "apply_game_ini", () => page.click("#game-ini-apply-button"));
      assert.equal(applied.ok, true, JSON.stringify(applied));
      assert.equal(applied.data.length, 1, JSON.stringify(applied.data));
      assert.ok(fs.readFileSync(driveFile(installation, VALORANT + "\\GameUserSettings.ini")).equals(game));
      assert.match(
        fs.readFileSync(driveFile(installation, VALORANT + "\\RiotUserSettings.ini"), "latin1"),
        /LimitFramerateAlways=False\r\n/,
      );
    } finally {
      await closeWindow(window);
    }
  });
});
