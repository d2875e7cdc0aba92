// The settings file of VALORANT found on the gaming desktop with two accounts: the default folders
// give a choice list with the newest first, the choice selects one file, and the settings view
// then analyses that very file. The installed games show their state badges.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { closeWindow, editedImage, openPage, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\VALORANT\\Saved\\Config\\";
const SECOND = CONFIG + "9a0b7c3d-eu\\Windows\\GameUserSettings.ini";

function withTwoAccounts(installation) {
  return editedImage(installation, "gaming-desktop", (image) => {
    image.files[SECOND] =
      "[/Script/ShooterGame.ShooterGameUserSettings]\r\nbUseVSync=True\r\nFrameRateLimit=60.000000\r\n" +
      "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n";
  });
}

describe("the games page", () => {
  test("use the default folder, choose among two settings files, analyse the chosen one", async () => {
    let window;
    try {
      window = await openWindow(withTwoAccounts);
      const { page } = window;
      await openPage(page, "games");
      await page.waitForSelector("#installed-games-list li[data-game='valorant']");
      await page.selectOption("#game-files-game", "valorant");

      const offer = await replyOf(page, "select_game_ini", () => page.click("#game-files-default"));
      assert.equal(offer.ok, true, JSON.stringify(offer));
      assert.equal(offer.data.selected, false);
      await page.waitForSelector("#game-files-choices:not([hidden])");
      const labels = await page.$$eval("#game-files-choice-list .game-files-label", (items) =>
        items.map((item) => item.textContent),
      );
      assert.equal(labels.length, 2);
      assert.ok(labels[0].startsWith("Mais recente · "), JSON.stringify(labels));
      assert.ok(!labels[1].startsWith("Mais recente"), JSON.stringify(labels));

      // The second account's file.
      const second = labels.findIndex((label) => label.includes("9a0b7c3d-eu"));
      assert.ok(second >= 0, JSON.stringify(labels));
      await page.locator("input[name='game-files-choice']").nth(second).check();
      const chosen = await replyOf(page, "choose_game_configuration", () => page.click("#game-files-choose"));
      assert.equal(chosen.ok, true, JSON.stringify(chosen));
      assert.equal(await page.textContent("#game-files-status"), "Pasta escolhida. Nenhuma opção foi alterada.");
      assert.equal(await page.inputValue("#game-ini-game"), "valorant");

      const analysis = await replyOf(page, "analyze_game_ini", () => page.click("#game-ini-analyze-button"));
      assert.equal(analysis.ok, true, JSON.stringify(analysis));
      assert.equal(analysis.data.config_file, SECOND);
      await page.waitForSelector("#game-ini-review:not([hidden])");
      assert.equal(await page.textContent("#game-ini-file"), SECOND);
      const badge = await page.textContent("#installed-games-list li[data-game='valorant'] .row-badge");
      assert.equal(badge, "Disponível");
      await page.screenshot({ path: saveScreenshotPath("games-choice-analysed.png"), fullPage: true });
    } finally {
      await closeWindow(window);
    }
  });
});
