// The crash watcher's notice on Início: its message with the restoration's last twelve rows, still
// there after a reload of a page that did not get to acknowledge it, gone once it was shown.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { ACTION_TIMEOUT_MS, launchBrowser, makeInstallation, saveScreenshotPath, startProgram } from "./support.mjs";

const MESSAGE = "Velqora foi encerrado. A restauração automática foi executada; alguns itens ainda precisam de revisão.";

// What the watcher left after restoring a crashed run: fourteen rows, the last one to review.
function notice() {
  const results = [];
  for (let i = 1; i <= 14; i += 1) {
    results.push({ title: "Ajuste " + i, status: i === 14 ? "failed" : "done", message: i === 14 ? "Arquivo em uso." : "" });
  }
  return { message: MESSAGE, remaining: true, preserved: false, restored: true, results };
}

const shown = (page) =>
  page.evaluate(() => {
    const element = document.getElementById("recovery-notice");
    return {
      hidden: element.hidden,
      message: element.querySelector("p") ? element.querySelector("p").textContent : "",
      rows: [...element.querySelectorAll("#recovery-notice-rows li")].map((li) => [li.className, li.textContent]),
    };
  });

describe("the recovery notice", () => {
  test("listed with its rows and kept across a reload until the page has shown it", async () => {
    const installation = makeInstallation();
    // The crash watcher beside the program, as the installation has it; without it the start's own
    // notice would say that it is missing.
    fs.linkSync(installation.program, path.join(installation.install, "Velqora-Recovery"));
    fs.mkdirSync(installation.data, { recursive: true });
    fs.writeFileSync(path.join(installation.data, "recovery_notice.json"), JSON.stringify(notice()));
    const program = startProgram(installation);
    let browser;
    try {
      const launch = await program.launch;
      browser = await launchBrowser();
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      context.setDefaultTimeout(ACTION_TIMEOUT_MS);
      const page = await context.newPage();
      // The first page goes away before its acknowledgement reaches the program.
      await page.route("**/call/acknowledge_recovery_notice", (route) => route.abort());
      await page.goto(launch);
      await page.waitForFunction(() => document.documentElement.dataset.ready === "1", null, { timeout: 60000 });
      await page.waitForSelector("#recovery-notice", { state: "visible" });
      const first = await shown(page);
      assert.equal(first.message, MESSAGE);
      assert.equal(first.rows.length, 12, "the last twelve rows");
      assert.deepEqual(first.rows[0], ["status status-ok", "Ajuste 3Restaurado"]);
      assert.deepEqual(first.rows[11], ["status status-bad", "Ajuste 14Requer revisãoArquivo em uso."]);
      await page.locator("#recovery-notice").screenshot({ path: saveScreenshotPath("recovery-notice.png") });

      await page.unroute("**/call/acknowledge_recovery_notice");
      const [acknowledged] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === "/call/acknowledge_recovery_notice"),
        page.reload(),
      ]);
      assert.deepEqual(await acknowledged.json(), { ok: true, data: { acknowledged: true } });
      assert.equal((await shown(page)).rows.length, 12, "the reload shows it again");

      const [boot] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === "/call/bootstrap"),
        page.reload(),
      ]);
      assert.equal((await boot.json()).data.recovery_notice, null, "shown once acknowledged, then gone");
      await page.waitForFunction(() => document.documentElement.dataset.ready === "1", null, { timeout: 60000 });
      assert.equal((await shown(page)).hidden, true);
    } finally {
      if (browser) await browser.close();
      program.child.kill("SIGTERM");
      const { code } = await program.exited;
      assert.equal(code, 0, program.errors());
      fs.rmSync(installation.root, { recursive: true, force: true });
    }
  });
});
