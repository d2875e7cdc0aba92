// The update card of Início on a build without a published channel: the check answers the
// channel's sentence, nothing is offered, and nothing can be downloaded.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, makeInstallation, saveScreenshotPath, startProgram } from "./support.mjs";

describe("the update card", () => {
  let installation;
  let program;
  let browser;
  let page;

  before(async () => {
    installation = makeInstallation();
    program = startProgram(installation);
    const launch = await program.launch;
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    await page.goto(launch);
    await page.waitForFunction(() => document.documentElement.dataset.ready === "1", null, { timeout: 60000 });
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) {
      program.child.kill("SIGTERM");
      const { code } = await program.exited;
      assert.equal(code, 0, program.errors());
    }
    if (installation) fs.rmSync(installation.root, { recursive: true, force: true });
  });

  test("a check without a channel says so and offers nothing", async () => {
    assert.equal(await page.isDisabled("#update-download-button"), true);
    const [response] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/call/check_updates"),
      page.click("#update-check-button"),
    ]);
    const reply = await response.json();
    assert.deepEqual(reply, {
      ok: true,
      data: { configured: false, available: false, message: "Canal de atualizações ainda não publicado nesta versão." },
    });
    await page.waitForFunction(
      () => document.getElementById("update-status").textContent === "Canal de atualizações ainda não publicado nesta versão.",
    );
    assert.equal(await page.isHidden("#update-offer"), true);
    assert.equal(await page.isHidden("#update-waiting"), true);
    assert.equal(fs.existsSync(path.join(installation.data, "updates")), false, "nothing was downloaded");
    await page.locator("#updates").screenshot({ path: saveScreenshotPath("updates-no-channel.png") });
  });
});
