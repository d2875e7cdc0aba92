// The manual guide of a game card on the gaming desktop: VALORANT's guide opened from its card in
// the installed list starts with its menu path, shows this PC's tier and the suggestions for this
// PC, and its help button opens the game's help page, which the machine records without any
// network; a console's guide offers its maker's pages instead. Shown at 1280×800 and 1024×700.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { closeWindow, machineState, openPage, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const VALORANT_MENU = "Configurações → Vídeo → Qualidade dos gráficos";
const VALORANT_HELP =
  "https://support-valorant.riotgames.com/hc/en-us/articles/360055327914-Optimizing-Graphics-Settings-for-Better-FPS";
const PS5_STORAGE = "https://www.playstation.com/en-au/support/hardware/ps5-extended-storage/";
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

const launches = (installation) => machineState(installation).shell_launches || [];

// Every visible control and line of the guide card, and of the game cards that lead to it, lies
// inside the window's width and inside its own card.
async function guideFits(page, size) {
  const places = await page.evaluate(() =>
    Array.from(document.querySelectorAll("#game-guide :is(button, select, li), #installed-games :is(button, li)"))
      .filter((node) => node.checkVisibility())
      .map((node) => {
        const box = node.getBoundingClientRect();
        const card = node.closest(".card").getBoundingClientRect();
        return { label: node.textContent.trim().slice(0, 40), left: box.left, right: box.right, card: card.right };
      }),
  );
  for (const place of places) {
    assert.ok(place.left >= 0 && place.right <= size.width, `"${place.label}" at ${place.left}–${place.right}`);
    assert.ok(place.right <= place.card + 0.5, `"${place.label}" runs past the card`);
  }
}

async function screenshots(page, name) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.locator("#game-guide").evaluate((card) => card.scrollIntoView({ block: "start" }));
    await guideFits(page, size);
    await page.screenshot({ path: saveScreenshotPath(`game-guides-${name}-${size.width}x${size.height}.png`) });
  }
}

describe("the game guides", () => {
  test("a served game's guide from its card, its help page, and a console's guides", async () => {
    let window;
    try {
      window = await openWindow("gaming-desktop");
      const { page, installation } = window;
      await openPage(page, "games");
      await page.waitForSelector("#installed-games-list li[data-game='valorant'] .game-guide-link");

      const guide = await replyOf(page, "game_recommendations", () =>
        page.click("#installed-games-list li[data-game='valorant'] .game-guide-link"),
      );
      assert.equal(guide.ok, true, JSON.stringify(guide));
      await page.waitForSelector("#game-guide-view:not([hidden])");
      assert.equal(await page.inputValue("#game-guide-game"), "valorant");
      assert.equal(await page.textContent("#game-guide-name"), "VALORANT");
      const steps = await page.$$eval("#game-guide-steps li", (items) => items.map((item) => item.textContent));
      assert.equal(steps[0], VALORANT_MENU);
      assert.deepEqual(steps, guide.data.steps);
      assert.equal(await page.textContent("#game-guide-tier"), guide.data.hardware.label);
      assert.ok(guide.data.hardware.label, JSON.stringify(guide.data.hardware));

      // This PC's suggestions come after the guide, one request at a time.
      await page.waitForFunction(() => document.querySelectorAll("#game-guide-pc li").length > 0);
      const titles = await page.$$eval("#game-guide-pc li strong", (items) => items.map((item) => item.textContent));
      assert.equal(titles[0], "Energia");
      assert.ok(titles.includes("Modo de Jogo"), JSON.stringify(titles));
      assert.equal(await page.isHidden("#game-guide-console-box"), true);

      // The help page: "game_" + the id, recorded by the machine as one opening of its address.
      const before = launches(installation).length;
      const [asked, opened] = await Promise.all([
        page.waitForRequest((r) => new URL(r.url()).pathname === "/call/open_link"),
        replyOf(page, "open_link", () => page.click("#game-guide-help")),
      ]);
      assert.deepEqual(JSON.parse(asked.postData()).args, ["game_valorant"]);
      assert.deepEqual(opened, { ok: true, data: true });
      await page.waitForFunction(() => document.getElementById("game-guide-help-status").textContent === "Aberto no navegador.");
      const after = launches(installation);
      assert.equal(after.length, before + 1);
      assert.equal(after.at(-1).how, "location");
      assert.equal(after.at(-1).file, VALORANT_HELP);
      assert.equal(guide.data.source, VALORANT_HELP);
      await screenshots(page, "valorant");

      // A console: its maker's pages, and no game steps.
      await page.selectOption("#game-guide-game", "console:ps5");
      await page.click("#game-guide-open");
      await page.waitForSelector("#game-guide-console-box:not([hidden])");
      assert.equal(await page.isHidden("#game-guide-steps-box"), true);
      assert.equal(await page.textContent("#game-guide-console-name"), "PlayStation 5");
      const guides = await page.$$eval("#game-guide-console button", (items) => items.map((item) => item.dataset.guide));
      assert.deepEqual(guides, ["ps5_video", "ps5_presets", "ps_storage", "ps_network", "ps_support"]);
      const document = await replyOf(page, "console_documentation", () =>
        page.click('#game-guide-console button[data-guide="ps_storage"]'),
      );
      assert.deepEqual(document, { ok: true, data: { opened: true } });
      assert.equal(launches(installation).at(-1).file, PS5_STORAGE);
      // A console without guides of its maker is not offered.
      const titlesOffered = await page.$$eval("#game-guide-game option", (items) => items.map((item) => item.value));
      assert.ok(!titlesOffered.includes("console:switch"), JSON.stringify(titlesOffered));
      await screenshots(page, "console");
    } finally {
      await closeWindow(window);
    }
  });
});
