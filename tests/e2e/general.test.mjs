// The general pages on a simulated machine with a notification area: Início's start-up payload
// (version, background mode) and first steps, Jogos with its profile cards and catalogue,
// Ajustes with start with Windows (the machine's Run value appears) and the installation size,
// Atalhos do Windows opening a settings page, Suporte with the logs folder and the support
// report, and the window's close button hiding the window in the tray, or with that preference
// off asking in the exit dialog, which offers background mode.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { closeWindow, machineState, openPage, openWindow, replyOf, saveScreenshotPath, SOURCE_DIR } from "./support.mjs";

const RUN_PATH = ["software", "microsoft", "windows", "currentversion", "run"];

// The "Velqora" value under the current user's Run key, in the machine's notation, or undefined.
// The machine keeps its registry as a tree of {keys, values} below each root.
function runValue(installation) {
  const found = [];
  const walk = (node, trail) => {
    if (!node || typeof node !== "object") return;
    const tail = trail.slice(-RUN_PATH.length).map((part) => part.toLowerCase());
    if (tail.length === RUN_PATH.length && tail.every((part, i) => part === RUN_PATH[i]) && node.values) {
      for (const [name, value] of Object.entries(node.values)) {
        if (name.toLowerCase() === "velqora") found.push(value);
      }
    }
    for (const [name, child] of Object.entries(node.keys || {})) walk(child, [...trail, name]);
  };
  const registry = machineState(installation).registry || {};
  walk((registry.HKU || {}), []);
  return found[0];
}

function appVersion() {
  const config = fs.readFileSync(path.join(SOURCE_DIR, "velqora", "base", "config.hpp"), "utf8");
  return /APP_VERSION = "([^"]+)"/.exec(config)[1];
}

describe("the general pages", () => {
  test("Início, Jogos, Ajustes, Atalhos do Windows and Suporte, each on its main path", async () => {
    let window;
    try {
      // A notification area on the simulated machine, so that background mode exists.
      window = await openWindow(undefined, { environment: { VELQORA_SIM_TRAY: "1" } });
      const { page, installation } = window;
      const version = appVersion();
      await page.waitForFunction((v) => document.getElementById("about-version").textContent.includes(v), version);
      // The tray is ready once its loop runs: the payload then says background mode exists.
      await page.waitForFunction(
        async () => (await window.velqora.call("bootstrap")).data.background_available === true,
        null,
        { polling: 250 },
      );
      // Início holds the analysis road and the first steps, not the general cards.
      for (const card of ["#preferences", "#windows-shortcuts", "#support-report", "#game-catalog", "#installation-card"]) {
        assert.equal(await page.isVisible(card), false, card);
      }

      // The first steps: the quick reading, then done for good.
      await page.waitForSelector("#onboarding", { state: "visible" });
      const quick = await replyOf(page, "guide_quick_diagnostic", () => page.click("#quick-diagnostic-button"));
      assert.equal(quick.ok, true, JSON.stringify(quick));
      assert.equal(typeof quick.data.memory.total, "number");
      await page.waitForFunction(() => document.querySelectorAll("#quick-diagnostic li").length >= 2);
      const memory = await page.textContent("#quick-diagnostic li");
      assert.match(memory, /^Memória: .+ em uso \(\d+(,\d)?%\)\.$/, "the share in use as a Brazilian reader writes it");
      const done = await replyOf(page, "complete_onboarding", () => page.click("#onboarding-done-button"));
      assert.deepEqual(done, { ok: true, data: { completed: true } });
      await page.waitForSelector("#onboarding", { state: "hidden" });
      const settings = JSON.parse(fs.readFileSync(path.join(installation.data, "settings.json"), "utf8"));
      assert.equal(settings.onboarding_225_seen, 1);

      // Jogos: the three profile cards, each with its photo asked for by identifier, and the
      // catalogue; no tutorial button without its address.
      await openPage(page, "games");
      await page.waitForFunction(() => document.querySelectorAll("#game-profile-cards img.photo").length === 3);
      const cards = await page.$$eval("#game-profile-cards li", (items) => items.map((item) => item.dataset.profile));
      assert.deepEqual(cards, ["competitive", "balanced", "story"]);
      assert.ok((await page.locator("#catalog-list .catalog-item").count()) > 0);
      assert.equal(await page.isVisible("#tutorial-button"), false);
      await page.locator("#game-profiles").screenshot({ path: saveScreenshotPath("general-profiles.png") });

      // Ajustes: start with Windows, and the size of the installation.
      await openPage(page, "settings");
      assert.equal(runValue(installation), undefined);
      const on = await replyOf(page, "preference", () => page.check("#pref-start_with_windows"));
      assert.equal(on.ok, true, JSON.stringify(on));
      assert.equal(on.data.start_with_windows, 1);
      const run = runValue(installation);
      assert.ok(run && run.type === "REG_SZ" && run.data.endsWith(" --background"), JSON.stringify(run));
      assert.equal(await page.isChecked("#pref-start_with_windows"), true);
      await page.waitForFunction(() => /^Pasta do Velqora no disco: .+\.$/.test(document.getElementById("installation-size").textContent));
      await page.locator("#preferences").screenshot({ path: saveScreenshotPath("general-preferences.png") });

      // Atalhos do Windows: the machine records exactly its settings page.
      await openPage(page, "shortcuts");
      const opened = await replyOf(page, "open_windows", () => page.click('[data-destination="startup"]'));
      assert.deepEqual(opened, { ok: true, data: true });
      let launches = machineState(installation).shell_launches || [];
      assert.equal(launches.at(-1).how, "location");
      assert.equal(launches.at(-1).file, "ms-settings:startupapps");
      assert.equal(await page.textContent("#shortcuts-status"), "Aberto no Windows: Aplicativos de inicialização.");

      // Suporte: the logs folder, the report shown as text; no publisher link without its address.
      await openPage(page, "support");
      assert.equal(await page.isVisible("#community-card"), false);
      const logs = await replyOf(page, "open_logs", () => page.click("#open-logs-button"));
      assert.deepEqual(logs, { ok: true, data: true });
      launches = machineState(installation).shell_launches || [];
      assert.match(launches.at(-1).file, /logs$/);
      const report = await replyOf(page, "report", () => page.click("#support-report-button"));
      assert.equal(report.ok, true, JSON.stringify(report));
      await page.waitForSelector("#support-report-text", { state: "visible" });
      assert.ok((await page.inputValue("#support-report-text")).includes(version));
      await page.screenshot({ path: saveScreenshotPath("general.png"), fullPage: true });

      // Closing to the tray is on by default and offered with the notification area ready: the
      // window's close button hides the window.
      await openPage(page, "settings");
      assert.equal(await page.isVisible("#pref-close_to_tray"), true);
      assert.equal(await page.isChecked("#pref-close_to_tray"), true);
      const hidden = await replyOf(page, "continue_background", () => page.click("#window-close"));
      assert.deepEqual(hidden, { ok: true, data: { background: true } });
      assert.equal(await page.isVisible("#exit-dialog"), false);

      // Switched off, the close button asks, and the exit dialog offers background mode.
      const off = await replyOf(page, "preference", () => page.uncheck("#pref-close_to_tray"));
      assert.equal(off.data.close_to_tray, 0);
      await page.click("#window-close");
      await page.locator("#exit-dialog").waitFor({ state: "visible" });
      await page.locator("#exit-background").waitFor({ state: "visible" });
      await page.click("#exit-cancel");
      await page.locator("#exit-dialog").waitFor({ state: "hidden" });
    } finally {
      await closeWindow(window);
    }
  });
});
