  // ---- changes that run: one at a time on the page ----
  //
  // While a batch or a restoration runs (started here, or by this page before a reload), the
  // buttons that would start another change are disabled: the program would answer them busy.
  // Only the buttons this guard disabled are enabled again afterwards.
  const CHANGE_BUTTONS = [
    "analyze-button",
    "plan-preview-button",
    "gaming-review-button",
    "cpu-preview-button",
    "create-point-button",
    "approve-backups-button",
    "apply-button",
    "apply-plan-button",
    "restore-selected-button",
    "restore-all-button",
  ];
  const changeGuard = { depth: 0 };

  const beginChange = () => {
    changeGuard.depth += 1;
    if (changeGuard.depth > 1) return;
    document.body.dataset.changing = "1";
    CHANGE_BUTTONS.forEach((id) => {
      const button = byId(id);
      if (!button || button.disabled) return;
      button.disabled = true;
      button.dataset.held = "1";
    });
  };

  const endChange = () => {
    if (changeGuard.depth === 0) return;
    changeGuard.depth -= 1;
    if (changeGuard.depth > 0) return;
    delete document.body.dataset.changing;
    CHANGE_BUTTONS.forEach((id) => {
      const button = byId(id);
      if (!button || button.dataset.held !== "1") return;
      button.disabled = false;
      delete button.dataset.held;
    });
  };

  const changeRunning = () => changeGuard.depth > 0;

  // ---- Início: applying the chosen rows of the review ----
  //
  // One request applies what was chosen: the power-plan offer (when included), the marked rows
  // and the marked processor-power keys, with consent exactly true and the protection the review
  // holds. The program sends one
  // progress event per row ("working", then finished); the reply holds every row, so a missed
  // event loses nothing. A review serves one batch: afterwards the page asks for a new analysis.
  // What a batch answered stays on the page until the next batch starts, and a reload finds the
  // batch that runs (or the last one) through optimization_progress.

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
  // How often a page that did not start the running change asks how it goes.
  const WATCH_INTERVAL_MS = 1000;

  // `run`: the review token of the batch whose events this page shows; `shown`: a batch's
  // outcome is on the page.
  const applyState = { busy: false, run: null, shown: false, watching: false };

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

  const showOutcome = () => {
    const outcome = byId("apply-outcome");
    if (outcome) outcome.hidden = false;
  };

  const setApplyStatus = (sentence) => {
    setText(byId("apply-status"), sentence);
    if (sentence) showOutcome();
  };

  const showProgress = (row) => {
    const list = byId("apply-progress");
    if (!list || !row || typeof row !== "object") return;
    showOutcome();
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
    applyState.shown = true;
    showOutcome();
  };

  // A batch's rows, its progress and its results.
  const showBatch = (rows) => {
    const list = Array.isArray(rows) ? rows : [];
    list.forEach(showProgress);
    showResults(list);
  };

  // What the review-state line says: how long the review lasts and whether anything was written.
  const showReviewState = () => {
    const line = byId("review-state");
    if (!line) return;
    const review = analysisState.review;
    if (!review) return;
    const box = byId("protection");
    const mode = box ? box.dataset.state : "";
    // A protected review is renewed by each apply of the rows while its protection holds.
    const lasts =
      mode === "point" || mode === "backups"
        ? text("Revisão protegida: o prazo de 5 minutos é renovado ao aplicar enquanto a proteção valer.")
        : text("Revisão aberta por 5 minutos.");
    const written = review.planApplied
      ? text("O plano de energia já foi trocado; os demais itens continuam nesta revisão.")
      : review.touched
        ? text("Confira Restauração antes de tentar novamente.")
        : text("Nada foi alterado no Windows.");
    setText(line, lasts + " " + written);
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
    const cpu = chosenCpuTitles();
    if (cpu.length) parts.push(text("Energia da CPU: ") + cpu.join(", ") + ".");
    if (hasOffer && power.checked) parts.push(text("Com a troca do plano de energia."));
    setText(byId("apply-chosen"), parts.length ? parts.join(" ") : text("Nenhum ajuste escolhido."));
    const ready = Boolean(review) && !applyState.busy;
    byId("apply-button").setAttribute("aria-disabled", ready ? "false" : "true");
    byId("apply-plan-button").setAttribute("aria-disabled", ready && hasOffer ? "false" : "true");
  };

  // A new review: the step starts over; the outcome of an earlier batch stays until the next.
  const onReviewOpened = () => {
    const step = byId("apply-step");
    if (!step) return;
    step.hidden = !analysisState.review;
    byId("apply-consent").checked = false;
    byId("apply-power").checked = Boolean(analysisState.review && analysisState.review.preview);
    setApplyStatus(applyState.shown ? text("Resultado da aplicação anterior abaixo.") : "");
    showReviewState();
    updateApplyStep();
  };

  // The review is used up once a batch ran: only a new analysis opens another.
  const closeReview = () => {
    analysisState.review = null;
    const result = byId("analysis-result");
    if (result) result.dataset.review = "used";
    setText(byId("review-state"), text("Revisão utilizada. Analise novamente para outra aplicação."));
    updateApplyStep();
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
    setApplyStatus(reply.error || NO_CONNECTION);
  };

  const batchState = async () => {
    const reply = await velqora.call("optimization_progress");
    return reply.ok && reply.data && typeof reply.data === "object" ? reply.data : null;
  };

  const runApply = async () => {
    const review = analysisState.review;
    if (applyState.busy || changeRunning() || !review) return;
    if (!byId("apply-consent").checked) {
      setApplyStatus(text("Marque a autorização antes de aplicar."));
      return;
    }
    const chosen = chosenRows().map((row) => row.id);
    const withPower = byId("apply-power").checked && review.preview;
    const flags = protectionFlags();
    applyState.busy = true;
    applyState.run = review.id;
    applyState.shown = false;
    byId("apply-progress").replaceChildren();
    byId("apply-results").hidden = true;
    byId("apply-note").hidden = true;
    setApplyStatus(text("Aplicando…"));
    beginChange();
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
        null,
        cpuOptions(),
        // The Recall row deletes Recall's history: the separate consent given with its review
        // travels with the batch.
        recallDelete(chosen),
      );
      if (reply.ok) {
        showBatch(reply.data);
        closeReview();
        afterBatchReviews();
        setApplyStatus(text("Aplicação concluída. Confira o resultado de cada item."));
        return;
      }
      if (reply.code === "busy") {
        answerFailure(reply);
        return;
      }
      // A refusal in validation changed nothing and leaves the review open; once the batch ran,
      // the review is used and its rows say what was written.
      const state = await batchState();
      if (state && state.run_id === review.id && !state.running) {
        showBatch(state.rows);
        closeReview();
        afterBatchReviews();
      }
      answerFailure(reply);
    } finally {
      applyState.busy = false;
      endChange();
      updateApplyStep();
    }
  };

  const runApplyPlan = async () => {
    const review = analysisState.review;
    if (applyState.busy || changeRunning() || !review || !review.preview) return;
    if (!byId("apply-consent").checked) {
      setApplyStatus(text("Marque a autorização antes de aplicar."));
      return;
    }
    applyState.busy = true;
    setApplyStatus(text("Aplicando o plano de energia…"));
    beginChange();
    updateApplyStep();
    try {
      const reply = await velqora.call("apply_plan", review.preview, true);
      if (!reply.ok) {
        // Past the gate and the offer's checks, a failed switch may have left a record.
        if (reply.code !== "busy") review.touched = true;
        showReviewState();
        answerFailure(reply);
        return;
      }
      // The offer is used; the rest of the review stays open for the rows.
      review.preview = null;
      review.planApplied = true;
      const record = reply.data && typeof reply.data === "object" ? reply.data : {};
      showResults([
        { id: "power", title: text("Plano de energia"), status: "done", message: asText(record.after_name) + text(" confirmado. Original salvo.") },
      ]);
      showOffer(null);
      showReviewState();
      setApplyStatus(text("Plano de energia aplicado."));
    } finally {
      applyState.busy = false;
      endChange();
      updateApplyStep();
    }
  };

  // A change this page did not start (it ran before a reload): its progress while it runs, then
  // its outcome; the changing buttons wait for its end.
  const watchRunningChange = async () => {
    if (applyState.watching) return;
    const first = await batchState();
    if (!first || (!first.running && !first.busy)) {
      if (first && first.run_id && Array.isArray(first.rows) && first.rows.length) {
        showBatch(first.rows);
        setApplyStatus(text("Resultado da última aplicação."));
      }
      return;
    }
    applyState.watching = true;
    beginChange();
    let state = first;
    try {
      while (state && (state.running || state.busy)) {
        if (state.running) {
          applyState.run = state.run_id;
          (Array.isArray(state.rows) ? state.rows : []).forEach(showProgress);
          setApplyStatus(text("Aplicação em andamento…"));
        }
        await new Promise((resolve) => setTimeout(resolve, WATCH_INTERVAL_MS));
        state = await batchState();
      }
      if (state && state.run_id && Array.isArray(state.rows) && state.rows.length) {
        const watched = state.run_id === applyState.run;
        showBatch(state.rows);
        if (analysisState.review && analysisState.review.id === state.run_id) closeReview();
        setApplyStatus(
          watched ? text("Aplicação concluída. Confira o resultado de cada item.") : text("Resultado da última aplicação."),
        );
      }
    } finally {
      applyState.watching = false;
      endChange();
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
    // After a reload: the batch or restoration that still runs, or the last batch's outcome.
    watchRunningChange();
  };
