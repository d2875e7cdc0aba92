// The analysis of the PC from the Início page: a guided profile chosen, the analysis read, the
// recommended rows preselected and shown first under an open review, the other rows grouped by
// category, the summary's counts agreeing with the rows, and the power plan's offer; the machine
// is left as it was.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { analyse, closeWindow, editedImage, machineState, openWindow, saveScreenshotPath } from "./support.mjs";

const BALANCED = "381b4222-f694-41f0-9685-ff5bb260df2e";
const HIGH_PERFORMANCE = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";

describe("the analysis on the gaming desktop", () => {
  let window;
  before(async () => {
    window = await openWindow("gaming-desktop");
  });
  after(async () => closeWindow(window));

  test("Competitivo / FPS: the preselected rows under an open review, the plan kept", async () => {
    const before = machineState(window.installation);
    const reply = await analyse(window.page, "Competitivo / FPS");
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.match(reply.data.settings_id, /^[A-Za-z0-9_-]{32}$/);
    assert.equal(reply.data.profile.id, "competitive");

    const shown = await window.page.evaluate(() => ({
      review: document.getElementById("analysis-result").dataset.review,
      reviewText: document.getElementById("review-state").textContent,
      rows: Array.from(document.querySelectorAll("#rows-body tr")).map((tr) => ({
        id: tr.dataset.id,
        status: tr.dataset.status,
        preselected: tr.dataset.preselected === "1",
        checked: tr.querySelector(".row-pick").checked,
        disabled: tr.querySelector(".row-pick").disabled,
        badge: tr.querySelector(".row-badge")?.textContent || "",
      })),
      reason: document.getElementById("power-reason").textContent,
      offerHidden: document.getElementById("power-offer").hidden,
      hardware: document.getElementById("hardware-label").textContent,
      note: document.getElementById("hardware-note").textContent,
      summary: Array.from(document.querySelectorAll("#summary-list li")).map((li) => li.textContent),
      groups: Array.from(document.querySelectorAll("#rows-body .row-group")).map((group) => ({
        name: group.dataset.group,
        open: group.open,
        ids: Array.from(group.querySelectorAll("tr")).map((tr) => tr.dataset.id),
        counts: group.querySelector(".row-group-counts").textContent,
      })),
    }));
    assert.equal(shown.review, "open");
    assert.equal(shown.reviewText, "Revisão aberta por 5 minutos. Nada foi alterado no Windows.");
    // Every row once; the preselected ones first, in their own open group.
    assert.deepEqual(
      shown.rows.map((r) => r.id).sort(),
      reply.data.settings.map((r) => r.id).sort(),
    );
    const preselected = shown.rows.filter((r) => r.preselected);
    assert.ok(preselected.length > 0, "some rows start selected");
    assert.deepEqual(
      preselected.map((r) => r.id).sort(),
      [...reply.data.automatic_plan.selected].sort(),
    );
    assert.deepEqual(
      shown.rows.slice(0, preselected.length).map((r) => r.id),
      preselected.map((r) => r.id),
    );
    const [first, ...others] = shown.groups;
    assert.equal(first.name, "Seleção recomendada");
    assert.equal(first.open, true);
    assert.deepEqual(first.ids, preselected.map((r) => r.id));
    assert.equal(first.counts, `${preselected.length} ${preselected.length === 1 ? "ajuste" : "ajustes"} · ` +
      `${preselected.length} ${preselected.length === 1 ? "disponível" : "disponíveis"}`);
    // The other rows by category, each category once, in the order the analysis lists them.
    const category = (row) =>
      row.category ||
      (row.id.startsWith("session:") ? "Sessão de jogo · controles opcionais"
        : row.id.startsWith("service:") ? "Serviços opcionais · parada temporária"
        : row.id.startsWith("manual:") ? "Orientações sem aplicação automática"
        : "Ajustes do Windows");
    const rest = reply.data.settings.filter((row) => !reply.data.automatic_plan.selected.includes(row.id));
    assert.deepEqual(
      others.map((group) => group.name),
      [...new Set(rest.map(category))],
    );
    for (const group of others) {
      assert.equal(group.open, false, group.name);
      assert.deepEqual(group.ids, rest.filter((row) => category(row) === group.name).map((row) => row.id));
    }
    // The summary agrees with the page: the catalogue covers every row, the recommended count is
    // what starts selected.
    const summary = reply.data.settings_summary;
    assert.ok(summary.catalog >= reply.data.settings.length);
    assert.equal(summary.recommended, preselected.length);
    assert.ok(shown.summary.includes("Recomendados: " + preselected.length), JSON.stringify(shown.summary));
    for (const row of preselected) {
      assert.equal(row.checked, true);
      assert.equal(row.status, "ready");
      assert.equal(row.badge, "Pré-selecionado");
    }
    for (const row of shown.rows) if (row.status !== "ready") assert.equal(row.disabled, true, row.id);
    assert.equal(shown.reason, "Plano atual preservado. Troca opcional.");
    assert.equal(shown.offerHidden, true);
    assert.equal(shown.hardware, reply.data.hardware_profile.label);
    assert.equal(shown.note, reply.data.hardware_profile.note);
    assert.equal(shown.summary[0], "Ajustes no catálogo: " + reply.data.settings_summary.catalog);

    // Choosing rows changes nothing.
    await window.page.locator("#rows-body .row-pick:not([disabled])").first().click();
    await window.page.screenshot({ path: saveScreenshotPath("analysis-gaming-desktop.png"), fullPage: true });
    const afterwards = machineState(window.installation);
    assert.equal(afterwards.power.active_plan, before.power.active_plan);
    assert.deepEqual(afterwards.system_parameters, before.system_parameters);
    assert.deepEqual(afterwards.registry, before.registry);
  });
});

describe("the analysis on the notebook with High performance active", () => {
  let window;
  before(async () => {
    window = await openWindow((installation) =>
      editedImage(installation, "home-notebook", (image) => {
        image.power.plans.push({
          guid: HIGH_PERFORMANCE,
          name: "Alto desempenho",
          names: { "en-US": "High performance", "pt-BR": "Alto desempenho" },
        });
        image.power.active_plan = HIGH_PERFORMANCE;
      }),
    );
  });
  after(async () => closeWindow(window));

  test("on battery the Balanced plan is offered, and another plan can be previewed", async () => {
    const reply = await analyse(window.page, "Jogos");
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.data.state.plugged, false);
    assert.equal(reply.data.preview.after, BALANCED);
    const offer = await window.page.evaluate(() => ({
      reason: document.getElementById("power-reason").textContent,
      hidden: document.getElementById("power-offer").hidden,
      text: document.getElementById("power-offer").textContent,
      after: document.getElementById("power-offer").dataset.after,
      current: document.getElementById("power-current").textContent,
      plans: Array.from(document.querySelectorAll("#plan-select option")).map((o) => o.value),
    }));
    assert.equal(offer.reason, "Equilibrado combina desempenho e consumo de energia.");
    assert.equal(offer.hidden, false);
    assert.equal(offer.text, "Proposta: trocar Alto desempenho por Equilibrado.");
    assert.equal(offer.after, BALANCED);
    assert.equal(offer.current, "Plano ativo: Alto desempenho");
    assert.deepEqual(offer.plans, [BALANCED]);

    // Another plan through preview_plan: the only other one is Balanced, offered again.
    await window.page.click("#plan-preview-button");
    await window.page.waitForFunction(
      () => document.getElementById("plan-status").textContent === "Proposta atualizada. Nada foi alterado.",
    );
    await window.page.screenshot({ path: saveScreenshotPath("analysis-notebook-offer.png"), fullPage: true });
    assert.equal(machineState(window.installation).power.active_plan, HIGH_PERFORMANCE, "nothing was switched");
  });
});
