  // ---- Restauração: every recorded change not yet undone ----
  // The page reads the whole state with inspect_restore, offers each choice to tick, and restores
  // the chosen ones or everything after the user's consent. Titles, messages and warnings come
  // from the machine and the journals: set as text, never as markup.

  const RESTORE_DONE = Object.freeze(["done", "already"]);
  const restorePage = { busy: false, loaded: false };

  const restoreItem = (title, detail, className) => {
    const item = document.createElement("li");
    if (className) item.className = className;
    const strong = document.createElement("strong");
    strong.textContent = title;
    item.append(strong);
    if (detail) {
      const span = document.createElement("span");
      span.className = "muted";
      span.textContent = detail;
      item.append(" ", span);
    }
    return item;
  };

  const renderRestorePower = (data) => {
    const power = byId("restore-power");
    const pending = byId("restore-power-pending");
    if (data.power_error) {
      power.className = "status status-bad";
      setText(power, asText(data.power_error));
    } else {
      power.className = "";
      setText(power, text("Plano ativo: ") + asText(data.current_name));
    }
    const record = data.pending && typeof data.pending === "object" ? data.pending : null;
    setText(
      pending,
      record
        ? text("Troca registrada: ") + asText(record.before_name) + text(" para ") + asText(record.after_name) + "."
        : text("Nenhuma troca de plano registrada."),
    );
  };

  const renderRestorePending = (data) => {
    const list = byId("restore-pending");
    list.replaceChildren();
    const rows = Array.isArray(data.settings_pending) ? data.settings_pending : [];
    rows.forEach((row) => {
      const entry = row && typeof row === "object" ? row : {};
      const original = entry.before_label === undefined || entry.before_label === null ? "" : asText(entry.before_label);
      list.append(restoreItem(asText(entry.title) || text("Ajuste registrado"), original ? text("Original: ") + original : ""));
    });
    const automatic = data.automatic_power_pending;
    if (automatic && typeof automatic === "object") {
      list.append(restoreItem(text("Plano de energia da automação"), asText(automatic.before_name)));
    }
    setText(byId("restore-pending-empty"), list.children.length ? "" : text("Nenhum registro pendente."));
  };

  const renderRestoreChoices = (choices) => {
    const list = byId("restore-choices");
    list.replaceChildren();
    (Array.isArray(choices) ? choices : []).forEach((choice) => {
      if (!choice || typeof choice !== "object") return;
      const item = document.createElement("li");
      item.className = "restore-choice";
      item.dataset.id = asText(choice.id);
      item.dataset.scope = asText(choice.scope);
      const label = document.createElement("label");
      label.className = "check";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = "restore-pick";
      box.value = asText(choice.id);
      const title = document.createElement("span");
      title.className = "restore-title";
      title.textContent = asText(choice.title) || asText(choice.id);
      label.append(box, title);
      item.append(label);
      if (choice.restart_required === true) {
        const note = document.createElement("span");
        note.className = "muted";
        note.textContent = text("Exige reiniciar o Windows para voltar ao original.");
        item.append(note);
      }
      list.append(item);
    });
    // With nothing left the page says so and offers no restoration.
    const empty = list.children.length === 0;
    byId("restore-empty").hidden = !empty;
    byId("restore-consent").closest("label").hidden = empty;
    byId("restore-selected-button").hidden = empty;
    byId("restore-all-button").hidden = empty;
  };

  const renderRestoreWarnings = (warnings, partial) => {
    const list = byId("restore-warnings");
    list.replaceChildren();
    (Array.isArray(warnings) ? warnings : []).forEach((warning) => {
      const entry = warning && typeof warning === "object" ? warning : {};
      list.append(restoreItem(asText(entry.owner) + ":", asText(entry.message), "status status-wait"));
    });
    const note = byId("restore-partial");
    note.hidden = partial !== true;
    setText(
      note,
      partial === true
        ? text("Página parcial: alguns registros não puderam ser lidos e foram preservados para revisão.")
        : "",
    );
  };

  const renderRestoreReport = (report) => {
    const message = byId("restore-report");
    const issues = byId("restore-report-issues");
    issues.replaceChildren();
    if (!report || typeof report !== "object") {
      message.className = "muted";
      setText(message, text("Nenhum relatório de saída registrado."));
      return;
    }
    message.className = report.unresolved === true ? "status status-bad" : "status status-ok";
    setText(message, asText(report.message));
    (Array.isArray(report.issues) ? report.issues : []).forEach((issue) => {
      const entry = issue && typeof issue === "object" ? issue : {};
      issues.append(restoreItem(asText(entry.title), asText(entry.message), "status status-bad"));
    });
  };

  // The result rows of a restoration in the table `tableId` (its body `tableId` + "-body").
  const renderResultRows = (tableId, rows) => {
    const table = byId(tableId);
    const body = byId(tableId + "-body");
    body.replaceChildren();
    (Array.isArray(rows) ? rows : []).forEach((row) => {
      const entry = row && typeof row === "object" ? row : {};
      const done = RESTORE_DONE.includes(entry.status);
      const tr = document.createElement("tr");
      tr.dataset.status = asText(entry.status);
      const what = document.createElement("td");
      what.textContent = asText(entry.title);
      const state = document.createElement("td");
      state.className = done ? "row-status-already" : "row-status-unavailable";
      state.textContent = done ? text("Restaurado") : text("Requer revisão");
      const detail = document.createElement("td");
      detail.className = "muted";
      detail.textContent = asText(entry.message);
      tr.append(what, state, detail);
      body.append(tr);
    });
    table.hidden = body.children.length === 0;
  };

  const renderRestoreResults = (rows) => renderResultRows("restore-results", rows);

  const loadRestorePage = async () => {
    const status = byId("restore-status");
    if (!status || restorePage.busy) return;
    restorePage.busy = true;
    setText(status, text("Lendo os registros…"));
    try {
      const reply = await velqora.call("inspect_restore");
      if (!reply.ok) {
        setText(status, reply.error || NO_CONNECTION);
        return;
      }
      const data = reply.data && typeof reply.data === "object" ? reply.data : {};
      renderRestorePower(data);
      renderRestorePending(data);
      renderRestoreChoices(data.choices);
      renderRestoreWarnings(data.read_warnings, data.partial);
      renderRestoreReport(data.last_exit_report);
      restorePage.loaded = true;
      byId("page-restore").dataset.state = "loaded";
      setText(status, "");
    } finally {
      restorePage.busy = false;
    }
  };

  // `selected`: the chosen route identifiers, or null for everything.
  const runRestore = async (selected) => {
    const status = byId("restore-status");
    if (restorePage.busy) return;
    if (!byId("restore-consent").checked) {
      setText(status, text("Marque a autorização antes de restaurar."));
      return;
    }
    if (selected !== null && selected.length === 0) {
      setText(status, text("Escolha pelo menos um item para restaurar."));
      return;
    }
    restorePage.busy = true;
    setText(status, text("Restaurando…"));
    beginChange();
    let reply;
    try {
      reply = selected === null ? await velqora.call("restore", true) : await velqora.call("restore", true, selected);
    } finally {
      restorePage.busy = false;
      endChange();
    }
    if (!reply.ok) {
      setText(status, reply.error || NO_CONNECTION);
      return;
    }
    const rows = reply.data && Array.isArray(reply.data.results) ? reply.data.results : [];
    renderRestoreResults(rows);
    byId("restore-consent").checked = false;
    await loadRestorePage();
    const review = rows.filter((row) => !RESTORE_DONE.includes(row && row.status)).length;
    setText(
      status,
      review
        ? text("Restauração concluída com itens para revisar.")
        : rows.length
          ? text("Restauração concluída.")
          : text("Nada precisou ser restaurado."),
    );
  };

  const setupRestorePage = () => {
    const chosen = () =>
      Array.from(document.querySelectorAll("#restore-choices .restore-pick:checked")).map((box) => box.value);
    const selectedButton = byId("restore-selected-button");
    if (selectedButton) selectedButton.addEventListener("click", () => runRestore(chosen()));
    const allButton = byId("restore-all-button");
    if (allButton) allButton.addEventListener("click", () => runRestore(null));
    const refresh = byId("restore-refresh-button");
    if (refresh) refresh.addEventListener("click", () => loadRestorePage());
    const conflicts = byId("restore-conflicts-button");
    if (conflicts) conflicts.addEventListener("click", () => openConflicts());
  };
