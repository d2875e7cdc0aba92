// The main road on the Início page: on the gaming desktop with Power saver active, an analysis
// offers Balanced, the user approves the program's own backups, chooses two Windows rows and the
// plan switch, consents and applies. The progress rows arrive as window events, every result is
// "done", and the simulated machine holds the new plan and values: a new analysis finds the two
// rows already set. Then the plan controls without an offer and with one made by "Ver proposta",
// the plan applied alone, a batch whose session row Windows refuses after three written rows, and
// a reload while a batch is held between two rows.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { analyse, closeWindow, editedImage, machineState, openWindow, saveScreenshotPath } from "./support.mjs";

const POWER_SAVER = "a1841308-3541-4fab-bc81-f71556f20b4a";
const BALANCED = "381b4222-f694-41f0-9685-ff5bb260df2e";
const HIGH_PERFORMANCE = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
const SYSTEM_RESPONSIVENESS =
  "registry:HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\SystemResponsiveness";

// Plain Windows rows the page can apply without an administrator.
const plainRows = (reply, count) =>
  reply.data.settings
    .filter((row) => row.status === "ready" && !String(row.id).includes(":") && row.requires_admin !== true)
    .slice(0, count)
    .map((row) => row.id);

// Ticks exactly `ids` in the review's table.
const choose = (page, ids) =>
  page.evaluate((wanted) => {
    document.querySelectorAll("#rows-body tr").forEach((tr) => {
      const box = tr.querySelector(".row-pick");
      if (!box.disabled && box.checked !== wanted.includes(tr.dataset.id)) box.click();
    });
  }, ids);

// Clicks `selector` and answers the reply of the request `name` it sends.
const clickForReply = async (page, selector, name) => {
  const [response] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/call/" + name),
    page.click(selector),
  ]);
  return response.json();
};

const approveBackups = async (page) => {
  await page.check("#backups-consent");
  await page.click("#approve-backups-button");
  await page.waitForFunction(() => document.getElementById("protection").dataset.state === "backups");
};

// What the page shows of a batch.
const outcome = (page) =>
  page.evaluate(() => ({
    status: document.getElementById("apply-status").textContent,
    progress: Array.from(document.querySelectorAll("#apply-progress li")).map((li) => [
      li.dataset.key,
      li.dataset.status,
    ]),
    results: Array.from(document.querySelectorAll("#apply-results-body tr")).map((tr) => [
      tr.dataset.id,
      tr.dataset.status,
      tr.children[2].textContent,
    ]),
    resultsShown: !document.getElementById("apply-results").hidden,
    note: document.getElementById("apply-note").hidden ? "" : document.getElementById("apply-note").textContent,
    review: document.getElementById("review-state").textContent,
  }));

describe("applying the chosen rows on the gaming desktop", () => {
  let window;
  before(async () => {
    window = await openWindow((installation) =>
      editedImage(installation, "gaming-desktop", (image) => {
        image.power.active_plan = POWER_SAVER;
      }),
    );
  });
  after(async () => closeWindow(window));

  test("backups approved, two rows and the plan switch applied with their progress", async () => {
    const page = window.page;
    const reply = await analyse(page);
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.data.preview.after, BALANCED);
    assert.equal(await page.isVisible("#apply-step"), true);

    // The review is protected by the program's own backups.
    await page.check("#backups-consent");
    await page.click("#approve-backups-button");
    await page.waitForFunction(() => document.getElementById("protection").dataset.state === "backups");

    // Two plain Windows rows, nothing else.
    const chosen = reply.data.settings
      .filter((row) => row.status === "ready" && !String(row.id).includes(":") && row.requires_admin !== true)
      .slice(0, 2)
      .map((row) => row.id);
    assert.equal(chosen.length, 2, "two rows to choose");
    await page.evaluate((ids) => {
      document.querySelectorAll("#rows-body tr").forEach((tr) => {
        const box = tr.querySelector(".row-pick");
        if (!box.disabled && box.checked !== ids.includes(tr.dataset.id)) box.click();
      });
    }, chosen);
    assert.equal(await page.isChecked("#apply-power"), true, "the offer starts included");
    const summary = await page.textContent("#apply-chosen");
    assert.match(summary, /^Ajustes escolhidos: /);
    assert.match(summary, /Com a troca do plano de energia\.$/);

    // Every progress event the page receives.
    await page.evaluate(() => {
      window.__progress = [];
      window.addEventListener("velqora-optimization-progress", (event) => window.__progress.push(event.detail));
    });
    await page.check("#apply-consent");
    const applied = await clickForReply(page, "#apply-button", "apply_optimizations");
    assert.equal(applied.ok, true, JSON.stringify(applied));
    const rows = applied.data;
    assert.deepEqual(
      rows.map((row) => [row.id, row.status]),
      [["power", "done"], ...chosen.map((id) => [id, "done"])],
    );
    await page.waitForFunction(() => document.getElementById("apply-status").textContent.startsWith("Aplicação concluída"));

    // Each row arrived as an event, working and then finished, in order, its text intact.
    const events = await page.evaluate(() => window.__progress);
    assert.ok(events.every((detail) => detail.run_id === reply.data.settings_id));
    assert.deepEqual(
      events.map((detail) => [detail.row.id, detail.row.status]),
      rows.flatMap((row) => [[row.id, "working"], [row.id, "done"]]),
    );
    for (const row of rows) {
      const finished = events.find((detail) => detail.row.id === row.id && detail.row.status === "done");
      assert.deepEqual(finished.row, row);
    }

    // The progress list and the result rows.
    const shown = await page.evaluate(() => ({
      progress: Array.from(document.querySelectorAll("#apply-progress li")).map((li) => [
        li.querySelector(".progress-title").textContent,
        li.dataset.status,
      ]),
      results: Array.from(document.querySelectorAll("#apply-results-body tr")).map((tr) => [
        tr.dataset.id,
        tr.dataset.status,
        tr.children[2].textContent,
      ]),
      note: document.getElementById("apply-note").hidden,
      review: document.getElementById("analysis-result").dataset.review,
    }));
    assert.deepEqual(
      shown.progress,
      rows.map((row) => [row.title, "done"]),
    );
    assert.deepEqual(
      shown.results,
      rows.map((row) => [row.id, "done", row.message]),
    );
    assert.equal(shown.note, true, "nothing to review");
    assert.equal(shown.review, "used");
    await page.screenshot({ path: saveScreenshotPath("apply-gaming-desktop.png"), fullPage: true });

    // The machine holds the new plan; a new analysis reads the two rows as already set.
    assert.equal(machineState(window.installation).power.active_plan, BALANCED);
    const again = await analyse(page);
    assert.equal(again.ok, true, JSON.stringify(again));
    for (const id of chosen) {
      assert.equal(again.data.settings.find((row) => row.id === id).status, "already", id);
    }
    assert.equal(again.data.preview, null, "Balanced is active now");
  });

});

describe("the power-plan controls on the gaming desktop with Balanced active", () => {
  let window;
  before(async () => {
    window = await openWindow((installation) =>
      editedImage(installation, "gaming-desktop", (image) => {
        image.power.active_plan = BALANCED;
      }),
    );
  });
  after(async () => closeWindow(window));

  test("the plan controls are hidden without an offer and enabled once Ver proposta made one", async () => {
    const page = window.page;
    // Balanced active on mains: the analysis offers no plan.
    const reply = await analyse(page);
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.data.preview, null);
    assert.equal(await page.isVisible("#apply-step"), true);
    assert.equal(await page.isVisible("#apply-power-label"), false);
    assert.equal(await page.isVisible("#apply-plan-button"), false);
    assert.match(await page.textContent("#review-state"), /Nada foi alterado no Windows\.$/);

    await page.selectOption("#plan-select", HIGH_PERFORMANCE);
    const preview = await clickForReply(page, "#plan-preview-button", "preview_plan");
    assert.equal(preview.ok, true, JSON.stringify(preview));
    await page.waitForFunction(() => !document.getElementById("apply-power-label").hidden);
    assert.equal(await page.isVisible("#apply-power-label"), true);
    assert.equal(await page.isEnabled("#apply-power"), true);
    assert.equal(await page.isVisible("#apply-plan-button"), true);
    assert.equal(await page.getAttribute("#apply-plan-button", "aria-disabled"), "false");

    // Applied alone, the plan is written: the review line no longer says nothing changed.
    await approveBackups(page);
    assert.match(await page.textContent("#review-state"), /^Revisão protegida: o prazo de 5 minutos é renovado/);
    await page.check("#apply-consent");
    const record = await clickForReply(page, "#apply-plan-button", "apply_plan");
    assert.equal(record.ok, true, JSON.stringify(record));
    await page.waitForFunction(() => document.getElementById("apply-status").textContent === "Plano de energia aplicado.");
    const review = await page.textContent("#review-state");
    assert.doesNotMatch(review, /Nada foi alterado/);
    assert.match(review, /O plano de energia já foi trocado; os demais itens continuam nesta revisão\.$/);
    assert.equal(await page.isVisible("#apply-power-label"), false, "the offer is used");
    assert.equal(machineState(window.installation).power.active_plan, HIGH_PERFORMANCE);
  });
});

describe("a batch whose session row Windows refuses after three written rows", () => {
  let window;
  before(async () => {
    window = await openWindow((installation) =>
      editedImage(installation, "gaming-desktop", (image) => {
        image.faults = [{ kind: "fail_write", target: SYSTEM_RESPONSIVENESS, op: "set" }];
      }),
    );
  });
  after(async () => closeWindow(window));

  test("the three rows are done, the refused one failed and the next not run, all on the page", async () => {
    const page = window.page;
    const reply = await analyse(page);
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const plain = plainRows(reply, 3);
    assert.equal(plain.length, 3, "three rows to choose");
    const ready = (id) => reply.data.settings.find((row) => row.id === id)?.status === "ready";
    assert.ok(ready("session:mmcss_responsiveness"), "the MMCSS reserve row is offered");
    assert.ok(ready("session:mmcss_games"), "the MMCSS priority row is offered");
    const chosen = [...plain, "session:mmcss_responsiveness", "session:mmcss_games"];
    await approveBackups(page);
    await choose(page, chosen);
    await page.check("#apply-consent");
    const applied = await clickForReply(page, "#apply-button", "apply_optimizations");
    assert.equal(applied.ok, true, JSON.stringify(applied));
    assert.deepEqual(
      applied.data.map((row) => [row.id, row.status]),
      [
        ...plain.map((id) => [id, "done"]),
        ["session:mmcss_responsiveness", "failed"],
        ["session:mmcss_games", "not_run"],
      ],
    );
    await page.waitForFunction(() => document.getElementById("apply-status").textContent.startsWith("Aplicação concluída"));
    const shown = await outcome(page);
    assert.deepEqual(
      shown.results,
      applied.data.map((row) => [row.id, row.status, row.message]),
    );
    assert.equal(shown.note, "Há itens que não foram aplicados: confira Restauração antes de tentar novamente.");
    assert.equal(shown.review, "Revisão utilizada. Analise novamente para outra aplicação.");
    await page.screenshot({ path: saveScreenshotPath("apply-refused-after-three.png"), fullPage: true });

    // The three rows hold their values; the refused one kept Windows' and waits in Restauração
    // with the original it recorded.
    const again = await analyse(page);
    for (const id of plain) assert.equal(again.data.settings.find((row) => row.id === id).status, "already", id);
    assert.equal(again.data.settings.find((row) => row.id === "session:mmcss_responsiveness").status, "pending");
    assert.equal(again.data.settings.find((row) => row.id === "session:mmcss_games").status, "ready");
    // The outcome stays until the next batch.
    assert.equal((await outcome(page)).results.length, chosen.length);
  });
});

describe("a reload while a batch is held between two rows", () => {
  let window;
  before(async () => {
    window = await openWindow((installation) =>
      editedImage(installation, "gaming-desktop", (image) => {
        image.faults = [{ kind: "hold_at", target: "batch.row", value: "continuar-lote" }];
      }),
    );
  });
  after(async () => closeWindow(window));

  test("the page shows the running batch with Analisar disabled, then its rows", async () => {
    const page = window.page;
    const reply = await analyse(page);
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const chosen = plainRows(reply, 2);
    assert.equal(chosen.length, 2);
    await approveBackups(page);
    await choose(page, chosen);
    await page.check("#apply-consent");
    await page.click("#apply-button");
    // The first row finished; the batch waits at the checkpoint after it.
    await page.waitForFunction(
      (id) => document.querySelector(`#apply-progress li[data-key="id:${id}"]`)?.dataset.status === "done",
      chosen[0],
    );
    assert.equal(await page.isDisabled("#analyze-button"), true, "disabled while the batch runs");

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === "1");
    await page.waitForFunction(() => document.getElementById("apply-status").textContent === "Aplicação em andamento…");
    let shown = await outcome(page);
    assert.deepEqual(shown.progress[0], ["id:" + chosen[0], "done"]);
    assert.equal(await page.isDisabled("#analyze-button"), true, "still disabled after the reload");
    assert.equal(await page.isDisabled("#restore-all-button"), true);
    await page.screenshot({ path: saveScreenshotPath("apply-reload-running.png"), fullPage: true });

    // Released, the batch ends; the page shows its rows and gives the buttons back.
    fs.writeFileSync(path.join(window.installation.sim, "continuar-lote"), "");
    await page.waitForFunction(() =>
      document.getElementById("apply-status").textContent.startsWith("Aplicação concluída"),
    );
    shown = await outcome(page);
    assert.deepEqual(
      shown.results.map(([id, status]) => [id, status]),
      chosen.map((id) => [id, "done"]),
    );
    assert.equal(await page.isDisabled("#analyze-button"), false);
    for (const id of chosen) {
      assert.equal(shown.progress.find(([key]) => key === "id:" + id)[1], "done", id);
    }
  });
});
