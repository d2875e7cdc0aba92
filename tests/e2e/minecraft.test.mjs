// Minecraft Java on the notebook, the game closed: open the page from the game's card, choose the
// official installation among the two found, analyse, protect the offer with a restore point,
// apply the marked options, see them saved, restore them through Restauração and find the files
// byte for byte again; then choose the launcher in the dialog and open it as the desktop user.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { closeWindow, editedImage, machineState, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const OFFICIAL = "C:\\Users\\maria\\AppData\\Roaming\\.minecraft";
const OPTIONS = OFFICIAL + "\\options.txt";
const LAUNCHER = OFFICIAL + "\\MinecraftLauncher.exe";

function driveFile(installation, windowsPath) {
  const parts = windowsPath.slice(3).split("\\");
  return path.join(installation.sim, "drive_" + windowsPath[0].toLowerCase(), ...parts);
}

function notebookWithoutJava(installation) {
  return editedImage(installation, "home-notebook", (image) => {
    image.processes = image.processes.filter((p) => p.name !== "javaw.exe" && p.name !== "java.exe");
    image.system_restore = image.system_restore || {};
    image.system_restore.enabled = true;
    image.files[LAUNCHER] = { base64: "TVqQAAMAAAAEAAAA//8AAA==" };
    image.file_dialog_answers = [[LAUNCHER]];
  });
}

describe("Minecraft", () => {
  test("choose the folder, analyse, protect, apply, verify, restore byte for byte, open the launcher", async () => {
    let window;
    try {
      window = await openWindow(notebookWithoutJava);
      const { page, installation } = window;
      const original = fs.readFileSync(driveFile(installation, OPTIONS));

      await page.click('.menu-item[data-target="games"]');
      await page.click("#game-minecraft-open");
      await page.waitForSelector("#page-minecraft:not([hidden])");

      // Two installations are found; the player uses the official one.
      const found = await replyOf(page, "select_minecraft_folder", () => page.click("#minecraft-find-button"));
      assert.equal(found.ok, true, JSON.stringify(found));
      assert.equal(found.data.choices.length, 2);
      const official = found.data.choices.find((c) => c.folder === OFFICIAL);
      await page.check(`input[name="minecraft-choice"][value="${official.id}"]`);
      const chosen = await replyOf(page, "select_minecraft_candidate", () => page.click("#minecraft-choose-button"));
      assert.equal(chosen.ok, true, JSON.stringify(chosen));
      assert.equal(await page.textContent("#minecraft-folder"), OFFICIAL);

      const analysis = await replyOf(page, "analyze_minecraft", () => page.click("#minecraft-analyze-button"));
      assert.equal(analysis.ok, true, JSON.stringify(analysis));
      assert.equal(analysis.data.folder, OFFICIAL);
      assert.ok(analysis.data.rows.length > 0);
      await page.waitForSelector("#minecraft-review:not([hidden])");

      const point = await replyOf(page, "create_restore_point", () => page.click("#minecraft-point-button"));
      assert.equal(point.ok, true, JSON.stringify(point));

      await page.check("#minecraft-consent");
      const applied = await replyOf(page, "apply_minecraft", () => page.click("#minecraft-apply-button"));
      assert.equal(applied.ok, true, JSON.stringify(applied));
      assert.ok(applied.data.length > 0 && applied.data.every((row) => row.status === "done"), JSON.stringify(applied));
      await page.waitForSelector("#minecraft-results li");
      assert.ok(!fs.readFileSync(driveFile(installation, OPTIONS)).equals(original));

      const verified = await replyOf(page, "verify_minecraft", () => page.click("#minecraft-verify-button"));
      assert.equal(verified.ok, true, JSON.stringify(verified));
      assert.equal(verified.data.state, "saved");
      assert.equal(await page.textContent("#minecraft-verify-state"), "Salvo");
      await page.screenshot({ path: saveScreenshotPath("minecraft-applied.png") });

      // Restauração holds the options; restoring everything brings back the very bytes.
      await page.click("#minecraft-restore-link");
      await page.waitForFunction(() => document.getElementById("page-restore").dataset.state === "loaded");
      const titles = await page.$$eval("#restore-choices .restore-choice .restore-title", (items) =>
        items.map((item) => item.textContent),
      );
      assert.ok(titles.some((t) => t.startsWith("Minecraft Java · ")), JSON.stringify(titles));
      await page.check("#restore-consent");
      const restored = await replyOf(page, "restore", () => page.click("#restore-all-button"));
      assert.equal(restored.ok, true, JSON.stringify(restored));
      assert.ok(restored.data.results.some((row) => row.status === "done"), JSON.stringify(restored));
      assert.ok(fs.readFileSync(driveFile(installation, OPTIONS)).equals(original));

      // The launcher: chosen in the dialog, opened by the desktop's shell as the player, not elevated.
      await page.click('.menu-item[data-target="minecraft"]');
      await page.waitForSelector("#page-minecraft:not([hidden])");
      const picked = await replyOf(page, "select_minecraft_launcher", () => page.click("#minecraft-launcher-button"));
      assert.equal(picked.ok, true, JSON.stringify(picked));
      assert.equal(await page.textContent("#minecraft-launcher-name"), "MinecraftLauncher.exe");
      const opened = await replyOf(page, "open_minecraft_launcher", () => page.click("#minecraft-open-button"));
      assert.equal(opened.ok, true, JSON.stringify(opened));
      const launch = machineState(installation).shell_launches.at(-1);
      assert.equal(launch.how, "desktop");
      assert.equal(launch.file, LAUNCHER);
      assert.equal(launch.account, "LAPTOP-K3F9H2UD\\maria");
      assert.equal(launch.integrity, "medium");

      for (const [width, height] of [
        [1280, 800],
        [1024, 700],
      ]) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: saveScreenshotPath(`minecraft-${width}x${height}.png`), fullPage: true });
      }
    } finally {
      await closeWindow(window);
    }
  });
});
