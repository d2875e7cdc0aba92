// The installed games of the gaming desktop in one batch: the PC is analysed first, then the
// batch shows one group per game with its rows, a game whose settings could not be confirmed
// (Counter-Strike 2's file is not recognised) only with a blocked row and its reason, and the
// automatic preselection ticked. Applying before the batch is protected is refused and keeps the
// batch; the restore point protects it together with the PC review; Fortnite and VALORANT are
// applied and every row of theirs comes back done, their settings files changed on the drive,
// Counter-Strike 2's file untouched, and Restauração lists them. The batch takes the other two
// protections as well: the Velqora backups approved on its page, and a point made for the PC
// review on Início before the batch was analysed.
import assert from "node:assert/strict";
import fs from "node:fs";
import { describe, test } from "node:test";

import { analyse, closeWindow, driveFile, openPage, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const FILES = {
  fortnite: "C:\\Users\\Lucas\\AppData\\Local\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini",
  valorant: "C:\\Users\\Lucas\\AppData\\Local\\VALORANT\\Saved\\Config\\6c1f4e2a-na\\Windows\\GameUserSettings.ini",
  cs2: "C:\\Program Files (x86)\\Steam\\userdata\\84456202\\730\\local\\cfg\\cs2_video.txt",
};
const APPLIED = ["fortnite", "valorant"];
const UNAVAILABLE = "Não disponível para este notebook ou PC: ";
const NOT_PROTECTED = "Crie um ponto de restauração confirmado pelo Windows para liberar os ajustes.";

const shownGroups = (page) =>
  page.$$eval(".game-batch-group", (groups) =>
    groups.map((group) => ({
      game: group.dataset.game,
      title: group.querySelector(".row-group-title").textContent,
      boxes: Array.from(group.querySelectorAll(".game-batch-choice")).map((box) => [box.value, box.checked]),
      blocked: Array.from(group.querySelectorAll(".game-batch-blocked .game-batch-reason")).map((reason) => reason.textContent),
    })),
  );

describe("the installed-games batch", () => {
  test("analyse, see the groups and the preselection, protect, apply two groups, see their rows done", async () => {
    let window;
    try {
      window = await openWindow("gaming-desktop");
      const { page, installation } = window;
      const before = Object.fromEntries(Object.entries(FILES).map(([game, file]) => [game, fs.readFileSync(driveFile(installation, file))]));

      const pc = await analyse(page);
      assert.equal(pc.ok, true, JSON.stringify(pc));
      await openPage(page, "game_batch");
      const analysis = await replyOf(page, "analyze_installed_game_batch", () => page.click("#game-batch-analyze-button"));
      assert.equal(analysis.ok, true, JSON.stringify(analysis));
      const data = analysis.data;
      await page.waitForSelector("#game-batch-review:not([hidden])");

      // One group per game in the reply's order, each row offered with its box, ticked exactly
      // when the automatic preselection names it.
      const groups = await shownGroups(page);
      assert.deepEqual(
        groups.map((group) => [group.game, group.title]),
        data.games.map((group) => [group.game, group.title]),
      );
      const preselected = new Set(data.automatic_selected);
      for (const [index, group] of data.games.entries()) {
        assert.deepEqual(
          groups[index].boxes,
          group.rows.map((row) => [group.game + ":" + row.id, preselected.has(group.game + ":" + row.id)]),
          group.game,
        );
      }
      assert.ok(groups.some((group) => group.boxes.some(([, checked]) => checked)), JSON.stringify(data.automatic_selected));

      // The unconfirmed game offers nothing: its blocked row says why, with the group's message.
      const cs2 = data.games.find((group) => group.game === "cs2");
      assert.equal(cs2.availability, "unconfirmed", JSON.stringify(cs2));
      assert.equal(cs2.rows.length, 0);
      const shownCs2 = groups.find((group) => group.game === "cs2");
      assert.equal(shownCs2.boxes.length, 0);
      assert.deepEqual(shownCs2.blocked, [UNAVAILABLE + cs2.message], JSON.stringify(shownCs2));
      assert.equal(
        await page.textContent('.game-batch-group[data-game="cs2"] .game-batch-availability'),
        "Não confirmado",
      );
      assert.equal(await page.textContent('.game-batch-group[data-game="cs2"] .game-batch-message'), cs2.message);

      // Two groups, every row they offer; nothing else.
      for (const game of APPLIED) {
        const group = data.games.find((entry) => entry.game === game);
        assert.ok(group && group.availability === "ready" && group.rows.length > 0, JSON.stringify(group));
      }
      for (const box of await page.$$(".game-batch-choice")) {
        const value = await box.getAttribute("value");
        if (APPLIED.includes(value.slice(0, value.indexOf(":")))) await box.check();
        else await box.uncheck();
      }
      const chosen = data.games
        .filter((group) => APPLIED.includes(group.game))
        .flatMap((group) => group.rows.map((row) => group.game + ":" + row.id));
      await page.check("#game-batch-consent");

      // Not protected yet: refused, and the batch stays to be applied.
      const refused = await replyOf(page, "apply_installed_game_batch", () => page.click("#game-batch-apply-button"));
      assert.deepEqual(refused.ok, false, JSON.stringify(refused));
      assert.equal(refused.error, NOT_PROTECTED);
      assert.equal(await page.textContent("#game-batch-status"), NOT_PROTECTED);
      assert.equal(await page.isHidden("#game-batch-apply"), false);

      const point = await replyOf(page, "create_restore_point", () => page.click("#game-batch-point-button"));
      assert.equal(point.ok, true, JSON.stringify(point));
      assert.equal(await page.getAttribute("#game-batch-protection", "data-state"), "point");

      const [request, applied] = await Promise.all([
        page.waitForRequest((r) => new URL(r.url()).pathname === "/call/apply_installed_game_batch"),
        replyOf(page, "apply_installed_game_batch", () => page.click("#game-batch-apply-button")),
      ]);
      assert.deepEqual(JSON.parse(request.postData()).args, [data.id, chosen, true]);
      assert.equal(applied.ok, true, JSON.stringify(applied));
      for (const game of APPLIED) {
        const title = data.games.find((group) => group.game === game).title;
        const rows = applied.data.filter((row) => row.title.startsWith(title + " · "));
        assert.ok(rows.length > 0 && rows.every((row) => row.status === "done"), JSON.stringify(applied.data));
      }
      assert.ok(applied.data.every((row) => row.status === "done"), JSON.stringify(applied.data));
      await page.waitForSelector("#game-batch-results li");
      const results = await page.$$eval("#game-batch-results li", (items) =>
        items.map((item) => [item.dataset.status, item.querySelector(".result-status").textContent]),
      );
      assert.equal(results.length, applied.data.length);
      assert.ok(results.every(([status, label]) => status === "done" && label === "Aplicado"), JSON.stringify(results));
      assert.equal(await page.isHidden("#game-batch-apply"), true);
      await page.screenshot({ path: saveScreenshotPath("game-batch-applied.png") });

      for (const game of APPLIED) {
        assert.ok(!fs.readFileSync(driveFile(installation, FILES[game])).equals(before[game]), game);
      }
      assert.ok(fs.readFileSync(driveFile(installation, FILES.cs2)).equals(before.cs2));

      // Restauração lists what the batch changed under each game's title.
      await page.click("#game-batch-restore-link");
      await page.waitForFunction(() => document.getElementById("page-restore").dataset.state === "loaded");
      const titles = await page.$$eval("#restore-choices .restore-choice .restore-title", (items) =>
        items.map((item) => item.textContent),
      );
      for (const game of APPLIED) {
        const title = data.games.find((group) => group.game === game).title;
        assert.ok(titles.some((t) => t.startsWith(title + " · ")), JSON.stringify(titles));
      }

      await openPage(page, "game_batch");
      for (const [width, height] of [
        [1280, 800],
        [1024, 700],
      ]) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: saveScreenshotPath(`game-batch-${width}x${height}.png`) });
      }
    } finally {
      await closeWindow(window);
    }
  });

  // Each route leaves the batch protected as the page shows it; VALORANT alone is then applied.
  const ROUTES = [
    {
      name: "the Velqora backups approved on the batch page",
      state: "backups",
      protect: async (page) => {
        await page.check("#game-batch-backups-consent");
        return replyOf(page, "authorize_local_backups", () => page.click("#game-batch-backups-button"));
      },
    },
    {
      name: "a point made on Início before the batch",
      state: "point",
      before: async (page) => replyOf(page, "create_restore_point", () => page.click("#create-point-button")),
    },
  ];
  for (const route of ROUTES) {
    test(`protected by ${route.name}, VALORANT alone is applied`, async () => {
      let window;
      try {
        window = await openWindow("gaming-desktop");
        const { page, installation } = window;
        const original = fs.readFileSync(driveFile(installation, FILES.valorant));
        const pc = await analyse(page);
        assert.equal(pc.ok, true, JSON.stringify(pc));
        if (route.before) {
          const done = await route.before(page);
          assert.equal(done.ok, true, JSON.stringify(done));
        }
        await openPage(page, "game_batch");
        const analysis = await replyOf(page, "analyze_installed_game_batch", () => page.click("#game-batch-analyze-button"));
        assert.equal(analysis.ok, true, JSON.stringify(analysis));
        assert.equal(analysis.data.point_confirmed, route.state === "point", JSON.stringify(analysis.data));
        if (route.protect) {
          const done = await route.protect(page);
          assert.equal(done.ok, true, JSON.stringify(done));
        }
        assert.equal(await page.getAttribute("#game-batch-protection", "data-state"), route.state);
        assert.equal(await page.getAttribute("#protection", "data-state"), route.state);

        for (const box of await page.$$(".game-batch-choice")) {
          if ((await box.getAttribute("value")).startsWith("valorant:")) await box.check();
          else await box.uncheck();
        }
        await page.check("#game-batch-consent");
        const applied = await replyOf(page, "apply_installed_game_batch", () => page.click("#game-batch-apply-button"));
        assert.equal(applied.ok, true, JSON.stringify(applied));
        const valorant = analysis.data.games.find((group) => group.game === "valorant");
        assert.equal(applied.data.length, valorant.rows.length, JSON.stringify(applied.data));
        assert.ok(applied.data.every((row) => row.status === "done" && row.title.startsWith("VALORANT · ")), JSON.stringify(applied.data));
        assert.ok(!fs.readFileSync(driveFile(installation, FILES.valorant)).equals(original));
      } finally {
        await closeWindow(window);
      }
    });
  }
});
