// Início and every page of the navigation at the window's two common sizes, 1280×800 and
// 1024×700, and at its smallest, 740×480: each visible button lies inside the window's width and takes its own click (the
// element at its centre is the button), the light theme and reduced motion change the page at
// once and after a reload, and no status or class code shows as text.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { analyse, closeWindow, openWindow, saveScreenshotPath } from "./support.mjs";

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
  // The window's smallest size.
  { width: 740, height: 480 },
];

// The texts a status cell of the review may show, by its status.
const STATUS_TEXTS = ["Disponível", "Já ajustado", "Registro pendente", "Indisponível", "Orientação manual"];

async function menuEntries(page) {
  return page.$$eval(".menu-item", (items) => items.map((item) => item.dataset.target));
}

// Opens a page of the navigation and waits until what it reads on showing is in, so that nothing
// moves while its buttons are measured.
async function openPage(page, target) {
  await page.click(`.menu-item[data-target="${target}"]`);
  await page.waitForFunction((id) => !document.querySelector(`[data-page="${id}"]`).hidden, target);
  if (target === "restore") {
    await page.waitForFunction(
      () =>
        document.getElementById("page-restore").dataset.state === "loaded" &&
        document.getElementById("restore-status").textContent === "",
    );
  }
  if (target === "settings") {
    await page.waitForFunction(() => /\.$/.test(document.getElementById("installation-size").textContent));
  }
}

// Every visible button of the shown page and of the frame, each with where it lies once scrolled
// into view and whether the element at its centre belongs to it.
async function buttonPlaces(page) {
  const count = await page.evaluate(() => {
    window.__buttons = Array.from(document.querySelectorAll("#shell button")).filter(
      (button) => button.checkVisibility() && button.getClientRects().length > 0,
    );
    return window.__buttons.length;
  });
  const places = [];
  for (let i = 0; i < count; i += 1) {
    places.push(
      await page.evaluate((index) => {
        const button = window.__buttons[index];
        button.scrollIntoView({ block: "center", inline: "nearest" });
        const box = button.getBoundingClientRect();
        const x = box.left + box.width / 2;
        const y = box.top + box.height / 2;
        const hit = document.elementFromPoint(x, y);
        return {
          label: (button.textContent.trim() || button.getAttribute("aria-label") || button.id).slice(0, 60),
          left: box.left,
          right: box.right,
          width: window.innerWidth,
          own: Boolean(hit && (hit === button || button.contains(hit))),
        };
      }, i),
    );
  }
  return places;
}

for (const size of SIZES) {
  describe(`the window at ${size.width}×${size.height}`, () => {
    let window;
    before(async () => {
      window = await openWindow("gaming-desktop");
      await window.page.setViewportSize(size);
    });
    after(async () => closeWindow(window));

    test("every visible button of every page is inside the window and takes its own click", async () => {
      const { page } = window;
      const reply = await analyse(page, "Competitivo / FPS");
      assert.equal(reply.ok, true, JSON.stringify(reply));
      const entries = await menuEntries(page);
      assert.deepEqual(entries, [
        "home", "games", "minecraft", "game_batch", "shortcuts", "display", "network", "live", "system", "gpu", "bios", "extended", "guidance",
        "latency", "preparation", "restore", "reference", "support", "settings",
      ]);
      for (const target of entries) {
        await openPage(page, target);
        const shown = await page.evaluate(() => document.body.innerText);
        for (const code of ["not_run", "medio", "unavailable", "already"]) {
          assert.equal(new RegExp(`\\b${code}\\b`).test(shown), false, `${target}: the code "${code}" is on the page`);
        }
        const places = await buttonPlaces(page);
        assert.ok(places.length > 0, target);
        for (const place of places) {
          assert.ok(place.left >= 0 && place.right <= place.width, `${target}: "${place.label}" lies at ${place.left}–${place.right} of ${place.width}`);
          assert.ok(place.own, `${target}: "${place.label}" is covered by another element`);
        }
        await page.evaluate(() => {
          document.getElementById("content").scrollTop = 0;
        });
        await page.screenshot({ path: saveScreenshotPath(`layout-${size.width}x${size.height}-${target}.png`) });
      }
    });

    test("statuses and classes show through their labels", async () => {
      const { page } = window;
      await openPage(page, "home");
      const shown = await page.evaluate(() => ({
        statuses: Array.from(document.querySelectorAll("#rows-body tr td:nth-child(3)")).map(
          (cell) => cell.firstChild && cell.firstChild.textContent,
        ),
        text: document.body.innerText,
      }));
      assert.ok(shown.statuses.length > 0);
      for (const status of shown.statuses) assert.ok(STATUS_TEXTS.includes(status), `a status shown as "${status}"`);
      for (const code of ["not_run", "medio", "unavailable", "already"]) {
        assert.equal(new RegExp(`\\b${code}\\b`).test(shown.text), false, `the code "${code}" is on the page`);
      }
    });

    test("the light theme and reduced motion apply at once and after a reload", async () => {
      const { page } = window;
      const look = () =>
        page.evaluate(() => ({
          background: getComputedStyle(document.body).backgroundColor,
          transition: getComputedStyle(document.querySelector(".menu-item")).transitionProperty,
        }));
      const dark = await look();
      assert.equal(dark.background, "rgb(13, 13, 14)");
      assert.notEqual(dark.transition, "none");

      await openPage(page, "settings");
      for (const box of ["#pref-light_theme", "#pref-reduce_motion"]) {
        await Promise.all([
          page.waitForResponse((r) => new URL(r.url()).pathname === "/call/preference"),
          page.check(box),
        ]);
      }
      await page.waitForFunction(() => document.getElementById("preferences-status").textContent === "Preferência salva.");
      const light = await look();
      assert.notEqual(light.background, dark.background);
      assert.equal(light.transition, "none");
      await page.screenshot({ path: saveScreenshotPath(`layout-${size.width}x${size.height}-light.png`) });

      await page.reload();
      await page.waitForFunction(() => document.documentElement.classList.contains("light-theme"));
      assert.deepEqual(await look(), light);
      assert.equal(await page.isChecked("#pref-light_theme"), true);
    });

    test("without a notification area neither closing to the tray nor background mode is offered", async () => {
      const { page } = window;
      await openPage(page, "settings");
      assert.equal(await page.isVisible("#pref-close_to_tray"), false);
      await page.waitForFunction(() => window.__velqoraExitReady === true);
      await page.click("#window-close");
      await page.locator("#exit-dialog").waitFor({ state: "visible" });
      assert.equal(await page.isVisible("#exit-confirm"), true);
      assert.equal(await page.isVisible("#exit-background"), false);
      await page.click("#exit-cancel");
      await page.locator("#exit-dialog").waitFor({ state: "hidden" });
    });
  });
}
