  // ---- Lote de jogos: every installed game with a settings adapter (and the work programs) in one review ----
  // One analysis gives one group per game, each with the rows it offers and the rows it shows but
  // cannot change; the automatic preselection comes ticked. The batch is protected with the PC
  // review (restore point or the local backups) and applied with consent, each group by the
  // adapter that analysed it. Titles, values, names and sentences come from the bridge: text only.

  const BATCH_AVAILABILITY = {
    ready: "Ajustes disponíveis",
    already: "Já ajustado",
    pending: "Registro pendente",
    running: "Jogo aberto",
    unavailable: "Indisponível",
    unconfirmed: "Não confirmado",
  };

  // `token`: the batch's id while it can be applied.
  const gameBatchState = { busy: false, token: null };

  const gameBatchStatus = (sentence) => setText(byId("game-batch-status"), sentence);

  // The protection's state ("none", "point" or "backups") and its sentence.
  const showBatchProtected = (state, sentence) => {
    byId("game-batch-protection").dataset.state = state;
    const status = byId("game-batch-protection-status");
    status.className = "status " + (state === "none" ? "status-wait" : "status-ok");
    setText(status, sentence);
  };

  const batchRowItem = (group, row, selectable, preselected) => {
    const item = document.createElement("li");
    item.className = "catalog-item game-batch-row";
    const id = asText(row.id);
    item.dataset.id = id;
    const what = document.createElement("div");
    const label = document.createElement("label");
    if (selectable) {
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = "game-batch-choice";
      box.value = group + ":" + id;
      box.checked = preselected;
      box.setAttribute("aria-label", asText(row.title) || id);
      label.append(box);
    }
    const title = document.createElement("strong");
    title.textContent = asText(row.title) || id;
    label.append(title);
    what.append(label);
    if (preselected) markPreselected(item, what);
    // A blocked row says why under its title.
    if (!selectable && row.reason) {
      const reason = document.createElement("span");
      reason.className = "row-note muted game-batch-reason";
      reason.textContent = asText(row.reason);
      what.append(reason);
    }
    const before = asText(row.before);
    const after = asText(row.after);
    const about = document.createElement("span");
    about.className = "muted game-batch-about";
    about.textContent = [after ? before + " → " + after : before, selectable ? asText(row.description) : ""]
      .filter(Boolean)
      .join(" · ");
    item.append(what, about);
    return item;
  };

  const batchMods = (mods) => {
    const entry = entryOf(mods);
    const names = listOf(entry.items)
      .map((mod) => {
        const one = entryOf(mod);
        return [asText(one.name) || asText(one.id), asText(one.version)].filter(Boolean).join(" ");
      })
      .filter(Boolean);
    if (!names.length && entry.limited !== true) return null;
    const line = document.createElement("p");
    line.className = "muted game-batch-mods";
    const parts = [];
    if (names.length) parts.push(text("Mods encontrados: ") + names.join(", ") + ".");
    if (entry.limited === true) parts.push(text("A pasta de mods não pôde ser lida por inteiro."));
    if (entry.scope) parts.push(asText(entry.scope));
    line.textContent = parts.join(" ");
    return line;
  };

  const batchGroup = (group, preselected) => {
    const entry = entryOf(group);
    const id = asText(entry.game);
    const rows = listOf(entry.rows).filter((row) => row && typeof row === "object");
    const blocked = listOf(entry.blocked_rows).filter((row) => row && typeof row === "object");
    const availability = asText(entry.availability);

    const box = document.createElement("details");
    box.className = "row-group game-batch-group";
    box.dataset.game = id;
    box.dataset.availability = availability;
    box.open = rows.length > 0;
    const summary = document.createElement("summary");
    const heading = document.createElement("span");
    heading.className = "row-group-title";
    heading.textContent = asText(entry.title) || id;
    const state = document.createElement("span");
    state.className = "row-badge game-batch-availability";
    state.textContent = text(BATCH_AVAILABILITY[availability] || "Não confirmado");
    const counts = document.createElement("span");
    counts.className = "row-group-counts muted";
    const parts = [countText(rows.length, "ajuste proposto", "ajustes propostos")];
    if (blocked.length) parts.push(countText(blocked.length, "bloqueado", "bloqueados"));
    if (typeof entry.recognized_count === "number") {
      parts.push(countText(entry.recognized_count, "controle reconhecido", "controles reconhecidos"));
    }
    counts.textContent = parts.join(" · ");
    summary.append(heading, state, counts);
    box.append(summary);

    if (entry.message) {
      const message = document.createElement("p");
      message.className = "game-batch-message";
      message.textContent = asText(entry.message);
      box.append(message);
    }
    if (rows.length) {
      const list = document.createElement("ul");
      list.className = "catalog-list game-batch-rows";
      rows.forEach((row) => list.append(batchRowItem(id, row, true, preselected.has(id + ":" + asText(row.id)))));
      box.append(list);
    }
    if (blocked.length) {
      const title = document.createElement("p");
      title.className = "muted";
      title.textContent = text("Mostrados sem poder ser escolhidos:");
      const list = document.createElement("ul");
      list.className = "catalog-list game-batch-blocked";
      blocked.forEach((row) => list.append(batchRowItem(id, row, false, false)));
      box.append(title, list);
    }
    const mods = batchMods(entry.mods);
    if (mods) box.append(mods);
    return box;
  };

  const chosenBatchRows = () =>
    Array.from(document.querySelectorAll("#game-batch-groups .game-batch-choice"))
      .filter((box) => box.checked)
      .map((box) => box.value);

  const updateBatchChosen = () => {
    const chosen = chosenBatchRows();
    const groups = new Set(chosen.map((id) => id.slice(0, id.indexOf(":"))));
    setText(
      byId("game-batch-chosen"),
      chosen.length
        ? countText(chosen.length, "ajuste marcado", "ajustes marcados") + " " + text("em") + " " + countText(groups.size, "grupo", "grupos") + "."
        : text("Nenhum ajuste marcado."),
    );
  };

  // The protection that this batch holds, and the controls that can give it one. Both are asked
  // for the PC review the batch belongs to: without one on this page, they cannot work.
  const showBatchProtection = (confirmed, seconds) => {
    const box = byId("game-batch-protection");
    box.hidden = !gameBatchState.token;
    const withReview = Boolean(analysisState.review);
    byId("game-batch-protection-actions").hidden = !withReview;
    byId("game-batch-needs-review").hidden = withReview;
    byId("game-batch-backups-consent").checked = false;
    if (confirmed) {
      showBatchProtected(
        "point",
        text("Lote protegido por um ponto de restauração do Windows confirmado. Válido por mais ") +
          formatValidity(seconds) +
          ".",
      );
    } else {
      showBatchProtected(
        "none",
        withReview
          ? text("Este lote ainda não está protegido. Crie um ponto de restauração ou autorize os backups do Velqora.")
          : text("Este lote ainda não está protegido."),
      );
    }
  };

  const showBatchApply = () => {
    const ready = Boolean(gameBatchState.token) && byId("game-batch-groups").querySelector(".game-batch-choice") !== null;
    byId("game-batch-apply").hidden = !ready;
    byId("game-batch-consent").checked = false;
    updateBatchChosen();
  };

  const renderGameBatch = (data) => {
    gameBatchState.token = typeof data.id === "string" ? data.id : null;
    const preselected = new Set(listOf(data.automatic_selected).map(asText));
    const groups = byId("game-batch-groups");
    groups.replaceChildren();
    listOf(data.games).forEach((group) => groups.append(batchGroup(group, preselected)));
    const warning = byId("game-batch-warning");
    setText(warning, asText(data.warning));
    warning.hidden = !data.warning;
    const count = listOf(data.games).length;
    setText(
      byId("game-batch-summary"),
      count
        ? countText(Number(data.ready) || 0, "ajuste proposto", "ajustes propostos") + " · " + countText(count, "grupo", "grupos")
        : text("Nenhum jogo instalado com ajustes reconhecidos nesta análise."),
    );
    byId("game-batch-review").hidden = false;
    showBatchProtection(data.point_confirmed === true, data.point_valid_seconds);
    showBatchApply();
  };

  const dropGameBatch = () => {
    gameBatchState.token = null;
    byId("game-batch-groups").replaceChildren();
    byId("game-batch-review").hidden = true;
    byId("game-batch-protection").hidden = true;
    byId("game-batch-apply").hidden = true;
  };

  // A PC analysis drops the batch: its groups are gone with it.
  const resetGameBatch = () => {
    if (!byId("game-batch-card") || !gameBatchState.token) return;
    dropGameBatch();
    gameBatchStatus(text("A nova análise do PC encerrou o lote anterior. Analise os jogos novamente."));
  };

  const analyzeGameBatch = async () => {
    if (gameBatchState.busy || changeRunning()) return;
    gameBatchState.busy = true;
    gameBatchStatus(text("Analisando os jogos instalados…"));
    byId("game-batch-results").replaceChildren();
    byId("game-batch-note").hidden = true;
    try {
      const reply = await velqora.call("analyze_installed_game_batch", byId("game-batch-games-only").checked === true);
      if (!reply.ok || !reply.data) {
        // A busy answer leaves the batch shown as it was; any other failure leaves none.
        if (reply.code !== "busy") dropGameBatch();
        gameBatchStatus(reply.error || NO_CONNECTION);
        return;
      }
      renderGameBatch(reply.data);
      gameBatchStatus(text("Análise concluída. Nada foi alterado nos jogos."));
    } finally {
      gameBatchState.busy = false;
    }
  };

  const protectGameBatch = async (withPoint) => {
    if (gameBatchState.busy || !gameBatchState.token || !analysisState.review) return;
    const consent = byId("game-batch-backups-consent");
    if (!withPoint && !consent.checked) {
      setText(byId("game-batch-protection-result"), text("Marque a confirmação para continuar sem ponto do Windows."));
      return;
    }
    gameBatchState.busy = true;
    setText(byId("game-batch-protection-result"), "");
    const before = byId("game-batch-protection").dataset.state || "none";
    const beforeSentence = byId("game-batch-protection-status").textContent;
    if (withPoint) {
      showBatchProtected(
        "none",
        text("Criando o ponto de restauração. Autorize no Windows se ele pedir; a criação pode levar alguns minutos."),
      );
    }
    try {
      // The PC review's protection binds this batch with it; Início shows the same state.
      const reply = withPoint
        ? await velqora.call("create_restore_point")
        : await velqora.call("authorize_local_backups", null, analysisState.review.id, true);
      if (!reply.ok) {
        // The batch keeps the protection it had; the sentence says what happened.
        showBatchProtected(before, beforeSentence);
        setText(byId("game-batch-protection-result"), reply.error || NO_CONNECTION);
        return;
      }
      const data = entryOf(reply.data);
      if (withPoint) {
        showBatchProtection(true, data.valid_seconds);
        showProtection(
          "point",
          text("Revisão protegida por um ponto de restauração do Windows confirmado. Válido por mais ") +
            formatValidity(data.valid_seconds) +
            ".",
        );
      } else {
        consent.checked = false;
        showBatchProtected("backups", text("Lote protegido pelos backups dos ajustes do Velqora, sem ponto do Windows."));
        showProtection("backups", text("Revisão protegida pelos backups dos ajustes do Velqora, sem ponto do Windows."));
      }
      setText(byId("game-batch-protection-result"), asText(data.message));
    } finally {
      gameBatchState.busy = false;
    }
  };

  const applyGameBatch = async () => {
    if (gameBatchState.busy || changeRunning() || !gameBatchState.token) return;
    const selected = chosenBatchRows();
    if (!selected.length) {
      gameBatchStatus(text("Escolha ao menos um ajuste proposto."));
      return;
    }
    if (!byId("game-batch-consent").checked) {
      gameBatchStatus(text("Marque a autorização antes de aplicar."));
      return;
    }
    gameBatchState.busy = true;
    gameBatchStatus(text("Aplicando jogo por jogo e conferindo cada arquivo…"));
    beginChange();
    try {
      const reply = await velqora.call("apply_installed_game_batch", gameBatchState.token, selected, true);
      if (!reply.ok) {
        // A refusal leaves the batch as it was; the sentence says what to do.
        gameBatchStatus(reply.error || NO_CONNECTION);
        return;
      }
      const rows = listOf(reply.data).filter((row) => row && typeof row === "object");
      showResultRows("game-batch-results", rows);
      const failed = rows.some((row) => NEEDS_REVIEW.has(asText(row.status)));
      const note = byId("game-batch-note");
      setText(note, failed ? text("Há itens que não foram aplicados: confira Restauração antes de tentar novamente.") : "");
      note.hidden = !failed;
      // One apply per analysis.
      gameBatchState.token = null;
      byId("game-batch-apply").hidden = true;
      byId("game-batch-protection").hidden = true;
      byId("game-batch-groups")
        .querySelectorAll(".game-batch-choice")
        .forEach((box) => {
          box.disabled = true;
        });
      gameBatchStatus(text("Lote aplicado. Originais guardados em Restauração; analise novamente para outro lote."));
    } finally {
      gameBatchState.busy = false;
      endChange();
    }
  };

  const setupGameBatch = () => {
    if (!byId("game-batch-card")) return;
    onClicks([
      ["game-batch-analyze-button", () => analyzeGameBatch()],
      ["game-batch-point-button", () => protectGameBatch(true)],
      ["game-batch-backups-button", () => protectGameBatch(false)],
      ["game-batch-apply-button", () => applyGameBatch()],
      ["game-batch-home-button", () => show("home")],
      ["game-batch-restore-link", () => show("restore")],
    ]);
    byId("game-batch-groups").addEventListener("change", updateBatchChosen);
  };
