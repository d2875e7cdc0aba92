// The exit from the page: with two applied changes, the window's own close button asks, the user
// confirms, the page shows the restoration's rows and the report's message; the program ends, the
// simulated machine has its original values back and last_exit_restore.json holds the report.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";

import {
  ACTION_TIMEOUT_MS,
  editedImage,
  launchBrowser,
  machineState,
  makeInstallation,
  saveScreenshotPath,
  startProgram,
} from "./support.mjs";

// Two Windows adjustments recorded as applied, and the machine as they left it.
const JOURNAL = {
  schema: 1,
  records: [
    {
      id: "2887d220-f578-483f-8d37-727dedfcb191",
      name: "menu_show_delay",
      before: 400,
      after: 200,
      state: "applied",
      created_at: "2026-12-27T09:00:00.250000+00:00",
      updated_at: "2026-12-27T09:00:00.500000+00:00",
    },
    {
      id: "50968dd8-a891-4bab-87d7-7aa9e999e534",
      name: "menu_animation",
      before: 1,
      after: 0,
      state: "applied",
      created_at: "2026-12-27T09:00:01.250000+00:00",
      updated_at: "2026-12-27T09:00:01.500000+00:00",
    },
  ],
};

describe("the exit with restoration", () => {
  let installation;
  let program;
  let browser;
  after(async () => {
    if (browser) await browser.close();
    if (program && program.child.exitCode === null) {
      program.child.kill("SIGKILL");
      await program.exited;
    }
    if (installation) fs.rmSync(installation.root, { recursive: true, force: true });
  });

  test("close from the title bar, confirm, read the report; the program ends with the values back", async () => {
    installation = makeInstallation();
    fs.mkdirSync(installation.data, { recursive: true });
    fs.writeFileSync(path.join(installation.data, "user_adjustments.json"), JSON.stringify(JOURNAL, null, 2) + "\n");
    const image = editedImage(installation, "gaming-desktop", (machine) => {
      machine.system_parameters.SPI_GETMENUSHOWDELAY = 200;
      machine.system_parameters.SPI_GETMENUANIMATION = 0;
    });
    program = startProgram(installation, { machine: image });
    const launch = await program.launch;
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    context.setDefaultTimeout(ACTION_TIMEOUT_MS);
    const page = await context.newPage();
    await page.goto(launch);
    await page.waitForFunction(() => document.documentElement.dataset.ready === "1", null, { timeout: 60000 });
    await page.waitForFunction(() => window.__velqoraExitReady === true);

    await page.click("#window-close");
    const dialog = page.locator("#exit-dialog");
    await dialog.waitFor({ state: "visible" });
    assert.equal(await page.textContent("#exit-pending"), "2 ajustes registrados serão restaurados antes de sair.");

    const [response] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/call/exit_app"),
      page.click("#exit-confirm"),
    ]);
    const reply = await response.json();
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.data.closed, true);
    assert.equal(reply.data.unresolved, false);
    await page.waitForFunction(
      (message) => document.getElementById("exit-message").textContent === message,
      reply.data.message,
    );
    assert.equal(reply.data.message, "Ajustes restaurados e conferidos. Encerrando o Velqora.");
    assert.equal(await page.locator("#exit-results li").count(), reply.data.results.length);
    await page.screenshot({ path: saveScreenshotPath("exit-report.png") });

    const { code } = await program.exited;
    assert.equal(code, 0, program.errors());
    const state = machineState(installation);
    assert.equal(state.system_parameters.SPI_GETMENUSHOWDELAY, 400);
    assert.equal(state.system_parameters.SPI_GETMENUANIMATION, 1);
    const report = JSON.parse(fs.readFileSync(path.join(installation.data, "last_exit_restore.json"), "utf8"));
    assert.deepEqual(report, reply.data.exit_report);
    const journal = JSON.parse(fs.readFileSync(path.join(installation.data, "user_adjustments.json"), "utf8"));
    assert.deepEqual(
      journal.records.map((r) => r.state),
      ["restored", "restored"],
    );
  });
});
