  // ---- Início: applying the chosen rows of the review ----
  //
  // One request applies what was chosen: the power-plan offer (when included) and the marked
  // rows, with consent exactly true and the protection the review holds. The program sends one
  // progress event per row ("working", then finished); the reply holds every row, so a missed
  // event loses nothing. A review serves one batch: afterwards the page asks for a new analysis.

  const APPLY_STATUS_LABELS = {
    working: "Em andamento",
    done: "Aplicado",
    failed: "Falhou",
    not_run: "Não executado",
    preserved: "Preservado",
    unavailable: "Indisponível",
    error: "Erro",
  };
  const NEEDS_REVIEW = new Set(["failed", "not_run", "error", "unavailable"]);

  const applyState = { busy: false, run: null };

  const chosenRows = () =>
    Array.from(document.querySelectorAll("#rows-body tr"))
      .filter((tr) => {
        const box = tr.querySelector("input.row-pick");
        return box && box.checked && !box.disabled;
      })
      .map((tr) => ({ id: tr.dataset.id, title: tr.querySelector(".row-title")?.textContent || tr.dataset.id }));

  const statusLabel = (status) => text(APPLY_STATUS_LABELS[status] || status);

  // One list item per row, found again by its id (the processor rows have none: their title).
  const progressKey = (row) => (row.id !== undefined && row.id !== null ? "id:" + asText(row.id) : "title:" + asText(row.title));

  const showProgress = (row) => {
    const list = byId("apply-progress");
    if (!list || !row || typeof row !== "object") return;
    const key = progressKey(row);
    let item = Array.from(list.children).find((li) => li.dataset.key === key);
    if (!item) {
      item = document.createElement("li");
      item.dataset.key = key;
      const title = document.createElement("span");
      title.className = "progress-title";
      const state = document.createElement("span");
      state.className = "progress-status";
      const message = document.createElement("span");
      message.className = "progress-message muted";
      item.append(title, state, message);
      list.append(item);
    }
    item.dataset.status = asText(row.status);
    item.querySelector(".progress-title").textContent = asText(row.title) || asText(row.id);
    item.querySelector(".progress-status").textContent = statusLabel(asText(row.status));
    item.querySelector(".progress-message").textContent = asText(row.message);
  };

  const showResults = (rows) => {
    const table = byId("apply-results");
    const body = byId("apply-results-body");
    body.replaceChildren();
    let review = false;
    (Array.isArray(rows) ? rows : []).forEach((row) => {
      if (!row || typeof row !== "object") return;
      const status = asText(row.status);
      review = review || NEEDS_REVIEW.has(status);
      const tr = document.createElement("tr");
      tr.dataset.id = asText(row.id);
      tr.dataset.status = status;
      const title = document.createElement("td");
      title.textContent = asText(row.title) || asText(row.id);
      const state = document.createElement("td");
      state.className = "row-status-" + status;
      state.textContent = statusLabel(status);
      const message = document.createElement("td");
      message.className = "muted";
      message.textContent = asText(row.message);
      tr.append(title, state, message);
      body.append(tr);
    });
    table.hidden = false;
    const note = byId("apply-note");
    setText(note, review ? text("Há itens que não foram aplicados: confira Restauração antes de tentar novamente.") : "");
    note.hidden = !review;
  };

  const updateApplyStep = () => {
    const review = analysisState.review;
    const chosen = chosenRows();
    const power = byId("apply-power");
    const hasOffer = Boolean(review && review.preview);
    power.disabled = !hasOffer;
    if (!hasOffer) power.checked = false;
    byId("apply-power-label").hidden = !hasOffer;
    byId("apply-plan-button").hidden = !hasOffer;
    const parts = [];
    if (chosen.length) parts.push(text("Ajustes escolhidos: ") + chosen.map((row) => row.title).join(", ") + ".");
    if (hasOffer && power.checked) parts.push(text("Com a troca do plano de energia."));
    setText(byId("apply-chosen"), parts.length ? parts.join(" ") : text("Nenhum ajuste escolhido."));
    const ready = Boolean(review) && !applyState.busy;
    byId("apply-button").setAttribute("aria-disabled", ready ? "false" : "true");
    byId("apply-plan-button").setAttribute("aria-disabled", ready && hasOffer ? "false" : "true");
  };

  // A new review: the step starts over.
  const onReviewOpened = () => {
    const step = byId("apply-step");
    if (!step) return;
    step.hidden = !analysisState.review;
    byId("apply-consent").checked = false;
    byId("apply-power").checked = Boolean(analysisState.review && analysisState.review.preview);
    byId("apply-progress").replaceChildren();
    byId("apply-results").hidden = true;
    byId("apply-note").hidden = true;
    setText(byId("apply-status"), "");
    applyState.run = null;
    updateApplyStep();
  };

  // The review is used up once a batch ran: only a new analysis opens another.
  const closeReview = () => {
    analysisState.review = null;
    const result = byId("analysis-result");
    if (result) result.dataset.review = "used";
    setText(byId("review-state"), text("Revisão utilizada. Analise novamente para outra aplicação."));
  };

  // The protection flags as the review holds them (the protection step's state): a restore
  // point, or the local backups.
  const protectionFlags = () => {
    const box = byId("protection");
    const mode = box ? box.dataset.state : "";
    return mode === "backups"
      ? { restore_point_confirmed: false, skip_restore_point: true }
      : { restore_point_confirmed: mode === "point", skip_restore_point: false };
  };

  const answerFailure = (reply) => {
    setText(byId("apply-status"), reply.error || NO_CONNECTION);
  };

  const runApply = async () => {
    const review = analysisState.review;
    if (applyState.busy || !review) return;
    if (!byId("apply-consent").checked) {
      setText(byId("apply-status"), text("Marque a autorização antes de aplicar."));
      return;
    }
    const chosen = chosenRows().map((row) => row.id);
    const withPower = byId("apply-power").checked && review.preview;
    const flags = protectionFlags();
    applyState.busy = true;
    applyState.run = review.id;
    byId("apply-progress").replaceChildren();
    byId("apply-results").hidden = true;
    setText(byId("apply-status"), text("Aplicando…"));
    updateApplyStep();
    try {
      const reply = await velqora.call(
        "apply_optimizations",
        withPower ? review.preview : null,
        review.id,
        chosen,
        true,
        flags.restore_point_confirmed,
        flags.skip_restore_point,
      );
      if (!reply.ok) {
        // A refused request changed nothing and leaves the review open; a busy one too.
        answerFailure(reply);
        return;
      }
      const rows = Array.isArray(reply.data) ? reply.data : [];
      rows.forEach(showProgress);
      showResults(rows);
      closeReview();
      setText(byId("apply-status"), text("Aplicação concluída. Confira o resultado de cada item."));
    } finally {
      applyState.busy = false;
      updateApplyStep();
    }
  };

  const runApplyPlan = async () => {
    const review = analysisState.review;
    if (applyState.busy || !review || !review.preview) return;
    if (!byId("apply-consent").checked) {
      setText(byId("apply-status"), text("Marque a autorização antes de aplicar."));
      return;
    }
    applyState.busy = true;
    setText(byId("apply-status"), text("Aplicando o plano de energia…"));
    updateApplyStep();
    try {
      const reply = await velqora.call("apply_plan", review.preview, true);
      if (!reply.ok) {
        answerFailure(reply);
        return;
      }
      // The offer is used; the rest of the review stays open for the rows.
      review.preview = null;
      const record = reply.data && typeof reply.data === "object" ? reply.data : {};
      showResults([
        { id: "power", title: text("Plano de energia"), status: "done", message: asText(record.after_name) + text(" confirmado. Original salvo.") },
      ]);
      showOffer(null);
      setText(byId("apply-status"), text("Plano de energia aplicado."));
    } finally {
      applyState.busy = false;
      updateApplyStep();
    }
  };

  const setupApply = () => {
    const step = byId("apply-step");
    if (!step) return;
    byId("apply-button").addEventListener("click", () => {
      if (byId("apply-button").getAttribute("aria-disabled") !== "true") runApply();
    });
    byId("apply-plan-button").addEventListener("click", () => {
      if (byId("apply-plan-button").getAttribute("aria-disabled") !== "true") runApplyPlan();
    });
    byId("apply-power").addEventListener("change", updateApplyStep);
    byId("rows-body").addEventListener("change", updateApplyStep);
    window.addEventListener("velqora-optimization-progress", (event) => {
      const detail = event.detail;
      if (!detail || typeof detail !== "object" || detail.run_id !== applyState.run) return;
      showProgress(detail.row);
    });
  };
