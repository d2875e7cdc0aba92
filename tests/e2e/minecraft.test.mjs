// Minecraft Java with Sodium on the notebook, the game closed: open the page from the game's card,
// choose the official installation among the two found, analyse both files in one review, protect
// the offer with a restore point, apply the marked options of both, see them saved, restore both
// through Restauração and find both files byte for byte again; then choose the launcher in the
// dialog and open it as the desktop user.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { closeWindow, editedImage, machineState, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const OFFICIAL = "C:\\Users\\maria\\AppData\\Roaming\\.minecraft";
const OPTIONS = OFFICIAL + "\\options.txt";
const LAUNCHER = OFFICIAL + "\\MinecraftLauncher.exe";
const SODIUM = OFFICIAL + "\\config\\sodium-options.json";
// A Sodium JAR of a version the adapter knows: its fabric.mod.json and one class (zip, deflated).
const SODIUM_JAR =
  "UEsDBBQAAAAIAAN9nF3GMuHCWwAAAHQAAAAPAAAAZmFicmljLm1vZC5qc29uq1YqTs5IzU0MSy0qzszPU7JSMNRRUMpMATKUivNTMktzlYD8MriskoGepZ6R" +
  "dm6ykZmeEUgqLzE3FSQeDFecklqQmpdSDBSsVsrNzEtNLkpMKwEpqQPrqa0FAFBLAwQUAAAACAADfZxdHVcdtQYAAAAEAAAAJwAAAG5ldC9jYWZmZWluZW1j" +
  "L21vZHMvc29kaXVtL1NvZGl1bS5jbGFzczv1b9c+AFBLAQIUAxQAAAAIAAN9nF3GMuHCWwAAAHQAAAAPAAAAAAAAAAAAAACAAQAAAABmYWJyaWMubW9kLmpz" +
  "b25QSwECFAMUAAAACAADfZxdHVcdtQYAAAAEAAAAJwAAAAAAAAAAAAAAgAGIAAAAbmV0L2NhZmZlaW5lbWMvbW9kcy9zb2RpdW0vU29kaXVtLmNsYXNzUEsF" +
  "BgAAAAACAAIAkgAAANMAAAAAAA==";
const SODIUM_SETTINGS =
  '{\n  "performance": {\n    "animate_only_visible_textures": false,\n    "use_entity_culling": true,\n' +
  '    "use_fog_occlusion": false,\n    "use_block_face_culling": false\n  },\n  "ui": {"scale": 1.0}\n}';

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
    image.files[OFFICIAL + "\\mods\\sodium-fabric-0.9.2+mc26.2.jar"] = { base64: SODIUM_JAR };
    image.files[SODIUM] = SODIUM_SETTINGS;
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
      const sodiumOriginal = fs.readFileSync(driveFile(installation, SODIUM));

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
      assert.ok(analysis.data.rows.some((row) => !row.id.startsWith("sodium_")), JSON.stringify(analysis.data.rows));
      assert.ok(analysis.data.rows.some((row) => row.id.startsWith("sodium_")), JSON.stringify(analysis.data.rows));
      assert.equal(analysis.data.mods.supported, true);
      await page.waitForSelector("#minecraft-review:not([hidden])");

      const point = await replyOf(page, "create_restore_point", () => page.click("#minecraft-point-button"));
      assert.equal(point.ok, true, JSON.stringify(point));

      await page.check("#minecraft-consent");
      const applied = await replyOf(page, "apply_minecraft", () => page.click("#minecraft-apply-button"));
      assert.equal(applied.ok, true, JSON.stringify(applied));
      assert.ok(applied.data.length > 0 && applied.data.every((row) => row.status === "done"), JSON.stringify(applied));
      await page.waitForSelector("#minecraft-results li");
      assert.ok(!fs.readFileSync(driveFile(installation, OPTIONS)).equals(original));
      assert.ok(!fs.readFileSync(driveFile(installation, SODIUM)).equals(sodiumOriginal));
      assert.ok(applied.data.some((row) => row.title.startsWith("Sodium · ")), JSON.stringify(applied));

      const verified = await replyOf(page, "verify_minecraft", () => page.click("#minecraft-verify-button"));
      assert.equal(verified.ok, true, JSON.stringify(verified));
      assert.equal(verified.data.state, "saved");
      assert.equal(verified.data.sodium_state, "saved");
      assert.equal(await page.textContent("#minecraft-verify-state"), "Salvo");
      await page.screenshot({ path: saveScreenshotPath("minecraft-applied.png") });

      // Restauração holds the options; restoring everything brings back the very bytes.
      await page.click("#minecraft-restore-link");
      await page.waitForFunction(() => document.getElementById("page-restore").dataset.state === "loaded");
      const titles = await page.$$eval("#restore-choices .restore-choice .restore-title", (items) =>
        items.map((item) => item.textContent),
      );
      assert.ok(titles.some((t) => t.startsWith("Minecraft Java · ")), JSON.stringify(titles));
      assert.ok(titles.some((t) => t.startsWith("Sodium · ")), JSON.stringify(titles));
      await page.check("#restore-consent");
      const restored = await replyOf(page, "restore", () => page.click("#restore-all-button"));
      assert.equal(restored.ok, true, JSON.stringify(restored));
      assert.ok(restored.data.results.some((row) => row.status === "done"), JSON.stringify(restored));
      assert.ok(fs.readFileSync(driveFile(installation, OPTIONS)).equals(original));
      assert.ok(fs.readFileSync(driveFile(installation, SODIUM)).equals(sodiumOriginal));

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
