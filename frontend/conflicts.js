  // ---- Restauração › conflitos: values changed after the program's own change ----
  // review_restore_conflicts reads everything at once: the game settings that hold a third value
  // (restored to their originals only on consent, through the offer the review issued), the
  // Windows adjustments (only reported), the open launchers and the other restoration choices.
  // Minecraft's own review is asked for on its own. Every value and sentence is shown as text.

  const conflictsState = { busy: false, gameOffer: null, minecraftOffer: null };

  const conflictsStatus = (sentence) => setText(byId("conflicts-status"), sentence);

  const listOf = (value) => (Array.isArray(value) ? value : []);
  const entryOf = (value) => (value && typeof value === "object" ? value : {});

  // One row per conflicting key, each with its box: game and title, then the three values.
  const fillConflictRows = (tableId, rows, boxClass, withGame) => {
    const table = byId(tableId);
    const body = byId(tableId + "-body");
    body.replaceChildren();
    listOf(rows).forEach((row) => {
      const entry = entryOf(row);
      const tr = document.createElement("tr");
      tr.className = "conflict-row";
      tr.dataset.id = asText(entry.id);
      const what = document.createElement("td");
      const label = document.createElement("label");
      label.className = "check";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = boxClass;
      box.value = asText(entry.id);
      const title = document.createElement("span");
      title.className = "conflict-title";
      title.textContent = withGame ? asText(entry.game) + " · " + asText(entry.title) : asText(entry.title);
      label.append(box, title);
      what.append(label);
      tr.append(what);
      [entry.before, entry.applied, entry.current].forEach((value, index) => {
        const cell = document.createElement("td");
        cell.className = ["conflict-before", "conflict-applied", "conflict-current"][index];
        cell.textContent = asText(value);
        tr.append(cell);
      });
      body.append(tr);
    });
    table.hidden = body.children.length === 0;
    return body.children.length;
  };

  const fillNotices = (listId, rows, describe) => {
    const list = byId(listId);
    list.replaceChildren();
    listOf(rows).forEach((row) => {
      const [title, detail, className] = describe(entryOf(row));
      list.append(restoreItem(title, detail, className));
    });
    return list.children.length;
  };

  const renderGameConflicts = (games) => {
    const review = games && typeof games === "object" ? games : null;
    conflictsState.gameOffer = review && typeof review.id === "string" ? review.id : null;
    const count = fillConflictRows("conflicts-games", review ? review.rows : [], "conflict-pick", true);
    byId("conflicts-games-empty").hidden = !review || count > 0;
    byId("conflicts-games-apply").hidden = count === 0 || !conflictsState.gameOffer;
    byId("conflicts-games-consent").checked = false;
    fillNotices("conflicts-missing", review ? review.missing : [], (entry) => [
      asText(entry.title),
      asText(entry.message),
      "status status-wait",
    ]);
    fillNotices("conflicts-game-pending", review ? review.pending : [], (entry) => [
      asText(entry.game),
      text("Opções ainda por restaurar: ") + asText(entry.count),
      "",
    ]);
    // A game that could not be reviewed says why, beside the others.
    listOf(review ? review.warnings : []).forEach((warning) => {
      const entry = entryOf(warning);
      byId("conflicts-warnings").append(restoreItem(asText(entry.game) + ":", asText(entry.message), "status status-wait"));
    });
  };

  const renderLaunchers = (launchers) => {
    const status = byId("conflicts-launchers-status");
    const preview = launchers && typeof launchers === "object" ? launchers : null;
    const count = fillNotices("conflicts-launchers", preview ? preview.games : [], (entry) => [
      asText(entry.title || entry.name),
      "",
      "",
    ]);
    if (!preview) {
      setText(status, text("Não conferido; veja o aviso acima."));
    } else {
      setText(status, asText(preview.message) || (count ? "" : text("Nenhum launcher aberto.")));
    }
  };

  const loadConflicts = async () => {
    if (conflictsState.busy) return;
    conflictsState.busy = true;
    conflictsStatus(text("Conferindo os valores atuais…"));
    try {
      const reply = await velqora.call("review_restore_conflicts");
      if (!reply.ok) {
        conflictsStatus(reply.error || NO_CONNECTION);
        return;
      }
      const data = entryOf(reply.data);
      const warnings = byId("conflicts-warnings");
      warnings.replaceChildren();
      listOf(data.warnings).forEach((warning) => warnings.append(restoreItem(asText(warning), "", "status status-wait")));
      renderGameConflicts(data.games);
      const windows = fillNotices("conflicts-windows", data.windows, (entry) => [
        asText(entry.title),
        asText(entry.message),
        "status status-wait",
      ]);
      byId("conflicts-windows-empty").hidden = windows > 0;
      renderLaunchers(data.launchers);
      const pending = fillNotices("conflicts-pending", data.pending, (entry) => [asText(entry.title), "", ""]);
      byId("conflicts-pending-empty").hidden = pending > 0;
      byId("page-conflicts").dataset.state = "loaded";
      conflictsStatus("");
    } finally {
      conflictsState.busy = false;
    }
  };

  const openConflicts = () => {
    show("conflicts");
    byId("conflicts-results").hidden = true;
    loadConflicts();
  };

  // Restores the chosen rows of one review: `request` with the offer's token, the chosen ids and
  // consent; the result rows go to the conflicts' table.
  const restoreConflictRows = async (request, offer, boxClass, consentId, statusId) => {
    const status = byId(statusId);
    const chosen = Array.from(document.querySelectorAll("." + boxClass + ":checked")).map((box) => box.value);
    if (!chosen.length) {
      setText(status, text("Escolha pelo menos uma opção para restaurar."));
      return false;
    }
    if (!byId(consentId).checked) {
      setText(status, text("Marque a autorização antes de restaurar."));
      return false;
    }
    if (conflictsState.busy || !offer) return false;
    conflictsState.busy = true;
    setText(status, text("Restaurando…"));
    beginChange();
    let reply;
    try {
      reply = await velqora.call(request, offer, chosen, true);
    } finally {
      conflictsState.busy = false;
      endChange();
    }
    if (!reply.ok) {
      setText(status, reply.error || NO_CONNECTION);
      return false;
    }
    renderResultRows("conflicts-results", Array.isArray(reply.data) ? reply.data : []);
    setText(status, text("Restauração concluída; confira o resultado."));
    return true;
  };

  const restoreGameConflicts = async () => {
    if (await restoreConflictRows("restore_game_conflicts", conflictsState.gameOffer, "conflict-pick",
      "conflicts-games-consent", "conflicts-status")) {
      const done = byId("conflicts-status").textContent;
      await loadConflicts();
      conflictsStatus(done);
    }
  };

  const reviewMinecraft = async () => {
    const status = byId("conflicts-minecraft-status");
    if (conflictsState.busy) return;
    conflictsState.busy = true;
    setText(status, text("Conferindo o options.txt…"));
    let reply;
    try {
      reply = await velqora.call("review_minecraft_restore");
    } finally {
      conflictsState.busy = false;
    }
    if (!reply.ok) {
      conflictsState.minecraftOffer = null;
      byId("conflicts-minecraft").hidden = true;
      byId("conflicts-minecraft-apply").hidden = true;
      setText(status, reply.error || NO_CONNECTION);
      return;
    }
    const data = entryOf(reply.data);
    conflictsState.minecraftOffer = typeof data.id === "string" ? data.id : null;
    const count = fillConflictRows("conflicts-minecraft", data.rows, "minecraft-conflict-pick", false);
    byId("conflicts-minecraft-apply").hidden = count === 0 || !conflictsState.minecraftOffer;
    byId("conflicts-minecraft-consent").checked = false;
    setText(
      status,
      !conflictsState.minecraftOffer
        ? text("Nenhum registro do Minecraft aguarda restauração.")
        : count
          ? ""
          : text("Nenhuma opção do Minecraft mudou depois da aplicação."),
    );
  };

  const restoreMinecraftConflicts = async () => {
    if (await restoreConflictRows("restore_minecraft_conflicts", conflictsState.minecraftOffer,
      "minecraft-conflict-pick", "conflicts-minecraft-consent", "conflicts-minecraft-status")) {
      conflictsState.minecraftOffer = null;
      byId("conflicts-minecraft").hidden = true;
      byId("conflicts-minecraft-apply").hidden = true;
    }
  };

  const setupConflicts = () => {
    const buttons = [
      ["conflicts-back-button", () => show("restore")],
      ["conflicts-refresh-button", () => loadConflicts()],
      ["conflicts-games-button", () => restoreGameConflicts()],
      ["conflicts-minecraft-button", () => reviewMinecraft()],
      ["conflicts-minecraft-restore-button", () => restoreMinecraftConflicts()],
    ];
    buttons.forEach(([id, action]) => {
      const button = byId(id);
      if (button) button.addEventListener("click", action);
    });
  };
