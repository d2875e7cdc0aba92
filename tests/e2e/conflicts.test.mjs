// A game setting changed behind the program's back: Fortnite's settings are applied on the
// gaming desktop, the shadows are then set to a third value in the file, the restoration keeps
// that key pending, and the conflict overview opened from Restauração writes its original back
// once the row is chosen and consented to; the record closes and the file is byte for byte the
// original again. The overview is shown at 1280×800 and 1024×700.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { closeWindow, driveFile, editedImage, openPage, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const SETTINGS = "C:\\Users\\Lucas\\AppData\\Local\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

function withChosenFile(installation) {
  fs.mkdirSync(installation.data, { recursive: true });
  fs.writeFileSync(path.join(installation.data, "fortnite_options.location.json"), JSON.stringify({ file: SETTINGS }));
  return editedImage(installation, "gaming-desktop", () => {});
}

async function restoreLoaded(page) {
  await page.waitForFunction(() => document.getElementById("page-restore").dataset.state === "loaded");
}

describe("the restoration conflicts", () => {
  test("a key changed after the apply stays pending and is restored from the conflict review", async () => {
    let window;
    try {
      window = await openWindow(withChosenFile);
      const { page, installation } = window;
      const file = driveFile(installation, SETTINGS);
      const original = fs.readFileSync(file);

      // 1. Apply Fortnite's proposal, protected by the local backups.
      await openPage(page, "games");
      await page.selectOption("#game-ini-game", "fortnite");
      await page.check("#game-ini-pref-low_latency");
      const analysis = await replyOf(page, "analyze_game_ini", () => page.click("#game-ini-analyze-button"));
      assert.equal(analysis.ok, true, JSON.stringify(analysis));
      await page.waitForSelector("#game-ini-review:not([hidden])");
      await page.locator('.game-ini-row[data-key="sg.ShadowQuality"] .game-ini-choice').check();
      await page.check("#game-ini-backups-consent");
      const approved = await replyOf(page, "authorize_local_backups", () => page.click("#game-ini-backups-button"));
      assert.equal(approved.ok, true, JSON.stringify(approved));
      await page.check("#game-ini-consent");
      const applied = await replyOf(page, "apply_game_ini", () => page.click("#game-ini-apply-button"));
      assert.equal(applied.ok, true, JSON.stringify(applied));
      const written = fs.readFileSync(file, "latin1");
      const shadow = /sg\.ShadowQuality=(\d)\r\n/.exec(written);
      assert.ok(shadow && shadow[1] !== "3", written);

      // 2. The game writes a third value behind the program's back.
      const third = ["0", "1", "2"].find((value) => value !== shadow[1]);
      fs.writeFileSync(file, written.replace(/sg\.ShadowQuality=\d\r\n/, `sg.ShadowQuality=${third}\r\n`), "latin1");

      // 3. Restoring everything keeps that key: a row to review, the choice still listed.
      await openPage(page, "restore");
      await restoreLoaded(page);
      await page.check("#restore-consent");
      const restored = await replyOf(page, "restore", () => page.click("#restore-all-button"));
      assert.equal(restored.ok, true, JSON.stringify(restored));
      const conflict = restored.data.results.find(
        (row) => row.status === "failed" && row.message === "Opção mudou depois da aplicação; use Revisar conflitos.",
      );
      assert.ok(conflict, JSON.stringify(restored.data.results));
      await page.waitForSelector('#restore-results tr[data-status="failed"]');
      // The page reads the records again: only the changed key is left.
      await page.waitForFunction(
        () => document.querySelectorAll('#restore-choices .restore-choice[data-scope="fortnite"]').length === 1,
      );
      assert.ok(!fs.readFileSync(file).equals(original));

      // 4. The conflict overview, opened from Restauração: choose the row, consent, restore.
      const overview = await replyOf(page, "review_restore_conflicts", () => page.click("#restore-conflicts-button"));
      assert.equal(overview.ok, true, JSON.stringify(overview));
      await page.waitForFunction(() => document.getElementById("page-conflicts").dataset.state === "loaded");
      const row = page.locator("#conflicts-games-body .conflict-row");
      assert.equal(await row.count(), 1);
      assert.equal(await row.locator(".conflict-current").textContent(), third);
      assert.equal(await row.locator(".conflict-before").textContent(), "3");
      assert.equal(await row.locator(".conflict-applied").textContent(), shadow[1]);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await page.screenshot({ path: saveScreenshotPath(`conflicts-${size.width}x${size.height}.png`), fullPage: true });
      }
      // Without consent nothing is asked of the program.
      await row.locator(".conflict-pick").check();
      await page.click("#conflicts-games-button");
      assert.equal(await page.textContent("#conflicts-status"), "Marque a autorização antes de restaurar.");
      await page.check("#conflicts-games-consent");
      const forced = await replyOf(page, "restore_game_conflicts", () => page.click("#conflicts-games-button"));
      assert.equal(forced.ok, true, JSON.stringify(forced));
      assert.ok(forced.data.every((result) => result.status === "done"), JSON.stringify(forced.data));
      assert.ok(fs.readFileSync(file).equals(original));
      await page.waitForSelector('#conflicts-results tr[data-status="done"]');
      await page.waitForFunction(() => document.querySelectorAll("#conflicts-games-body .conflict-row").length === 0);

      // The record is closed: Restauração has nothing left.
      await page.click("#conflicts-back-button");
      const after = await replyOf(page, "inspect_restore", () => page.click("#restore-refresh-button"));
      assert.equal(after.ok, true, JSON.stringify(after));
      assert.ok(!after.data.choices.some((choice) => choice.scope === "fortnite"), JSON.stringify(after.data.choices));
      await page.screenshot({ path: saveScreenshotPath("conflicts-restored.png") });
    } finally {
      await closeWindow(window);
    }
  });
});
