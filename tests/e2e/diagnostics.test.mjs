// The diagnostic pages on the simulated gaming desktop: a live sample with its programs, the
// system information, the BIOS analysis with its opportunities, the preparation audit opening one
// of its documents, and a LatencyMon report imported through the system's dialog, whose answer
// the machine's image scripts. Each page is shown at 1280×800 and 1024×700 and saved.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { closeWindow, editedImage, machineState, openPage, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const REPORT = "C:\\Users\\Lucas\\Downloads\\LatencyMon\\relatorio-latencia.txt";
const USB_DOCUMENT = "https://learn.microsoft.com/pt-br/windows-hardware/drivers/usbcon/usb-selective-suspend";
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

// Every visible button of the shown page lies inside the window's width.
async function buttonsInside(page, target) {
  const places = await page.evaluate(() =>
    Array.from(document.querySelectorAll(".page:not([hidden]) button"))
      .filter((button) => button.checkVisibility())
      .map((button) => {
        const box = button.getBoundingClientRect();
        return { label: button.textContent.trim(), left: box.left, right: box.right, width: window.innerWidth };
      }),
  );
  for (const place of places) {
    assert.ok(place.left >= 0 && place.right <= place.width, `${target}: "${place.label}" at ${place.left}–${place.right}`);
  }
}

async function screenshots(page, target) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await buttonsInside(page, target);
    await page.screenshot({ path: saveScreenshotPath(`diagnostics-${target}-${size.width}x${size.height}.png`) });
  }
}

describe("the diagnostic pages", () => {
  test("a live sample, the system information, the BIOS, the audit and an imported LatencyMon report", async () => {
    let window;
    try {
      window = await openWindow((installation) =>
        editedImage(installation, "gaming-desktop", (image) => {
          // The user picks the saved report in the dialog.
          image.file_dialog_answers = [[REPORT]];
        }),
      );
      const { page, installation } = window;

      const menu = await page.$$eval(".menu-item", (items) => items.map((item) => item.dataset.target));
      for (const id of ["live", "system", "gpu", "bios", "extended", "guidance", "latency", "preparation"]) {
        assert.ok(menu.includes(id), id);
      }
      assert.equal(await page.textContent(".menu-heading"), "Diagnóstico");

      // Recursos ao vivo: the first sample already lists the programs.
      const sample = await replyOf(page, "diagnosis", () => openPage(page, "live"));
      assert.equal(sample.ok, true, JSON.stringify(sample));
      assert.ok(Array.isArray(sample.data.live.processes));
      await page.waitForFunction(() => document.querySelectorAll("#live-processes tr").length > 0);
      assert.match(await page.textContent("#live-cpu"), /%$/);
      assert.match(await page.textContent("#live-ram"), /GB de \d/);
      await screenshots(page, "live");

      // Informações do sistema.
      await openPage(page, "system");
      await page.waitForFunction(() => document.getElementById("system-hardware").textContent.includes("Ryzen 7 7800X3D"));
      assert.match(await page.textContent("#system-state"), /Desempenho máximo/);
      await screenshots(page, "system");

      // BIOS: the analysis and its opportunities.
      await openPage(page, "bios");
      const bios = await replyOf(page, "bios_analysis", () => page.click("#bios-button"));
      assert.equal(bios.ok, true, JSON.stringify(bios));
      await page.locator("#bios-result").waitFor({ state: "visible" });
      const opportunities = await page.$$eval("#bios-opportunities li strong", (items) => items.map((i) => i.textContent));
      assert.deepEqual(opportunities, bios.data.opportunities.map((row) => row.title));
      assert.ok(opportunities.length > 0);
      await screenshots(page, "bios");

      // Preparação avançada: the audit, then one of its documents in the browser.
      await openPage(page, "preparation");
      const audit = await replyOf(page, "preparation_audit", () => page.click("#preparation-button"));
      assert.equal(audit.ok, true, JSON.stringify(audit));
      await page.locator("#preparation-result").waitFor({ state: "visible" });
      assert.equal(await page.locator("#preparation-sections > li").count(), audit.data.sections.length);
      const opened = await replyOf(page, "preparation_documentation", () =>
        page.click('#preparation-sections button[data-document="usb"]'),
      );
      assert.deepEqual(opened, { ok: true, data: { opened: true } });
      await page.waitForFunction(
        () => document.getElementById("preparation-document-status").textContent === "Aberto no navegador.",
      );
      const launches = machineState(installation).shell_launches || [];
      assert.ok(launches.some((l) => l.how === "location" && l.file === USB_DOCUMENT), JSON.stringify(launches));
      await screenshots(page, "preparation");

      // Latência: the report the user picks in the dialog.
      await openPage(page, "latency");
      const imported = await replyOf(page, "import_latency_report", () => page.click("#latency-import-button"));
      assert.equal(imported.ok, true, JSON.stringify(imported));
      await page.locator("#latency-result").waitFor({ state: "visible" });
      assert.equal(await page.textContent("#latency-source"), "Relatório LatencyMon importado");
      assert.equal(await page.locator("#latency-drivers li").count(), imported.data.drivers.length);
      assert.ok(imported.data.drivers.length > 0);
      const dialogs = machineState(installation).file_dialogs;
      assert.deepEqual(
        dialogs.map((d) => [d.filter, d.multiple, d.answer]),
        [["Relatório LatencyMon (*.txt)", false, [REPORT]]],
      );
      // The next dialog has no answer: the user cancels, and nothing is read.
      await replyOf(page, "import_latency_report", () => page.click("#latency-import-button"));
      await page.waitForFunction(() => document.getElementById("latency-status").textContent === "Nenhum arquivo selecionado.");
      await screenshots(page, "latency");

      // The pages without a run of their own in this test are still shown at both sizes.
      for (const target of ["gpu", "extended", "guidance"]) {
        await openPage(page, target);
        await screenshots(page, target);
      }
    } finally {
      await closeWindow(window);
    }
  });
});
