  // ---- Jogos: the settings file of one INI game, analysed, protected, applied and restorable ----
  // Every value, title, path and sentence comes from the bridge and is shown as text only.

  const INI_GAMES = [
    ["fortnite", "Fortnite"],
    ["valorant", "VALORANT"],
    ["cs2", "Counter-Strike 2"],
    ["apex", "Apex Legends"],
    ["warzone", "Warzone"],
    ["rocket", "Rocket League"],
    ["pubg", "PUBG: BATTLEGROUNDS"],
    ["dbd", "Dead by Daylight"],
    ["lol", "League of Legends"],
    ["overwatch", "Overwatch 2"],
    ["sims4", "The Sims 4"],
    ["gta", "GTA V Legacy"],
  ];
  const INI_PREFERENCES = ["limit_fps", "unlimit_fps", "fullscreen", "low_latency", "reduce_vram"];

  const gameSettingsState = { game: null, offer: null, protectedOffer: null };

  const gameSettingsStatus = (sentence) => setText(byId("game-ini-status"), sentence);

  // A game review's preferences: the ticked boxes `prefix` + key, and the goal chosen in `goalId`.
  const reviewPreferences = (prefix, keys, goalId) => {
    const preferences = {};
    keys.forEach((key) => {
      const box = byId(prefix + key);
      if (box && box.checked) preferences[key] = true;
    });
    const goal = byId(goalId);
    if (goal && goal.value) preferences.goal = goal.value;
    return preferences;
  };

  const gameSettingsPreferences = () => reviewPreferences("game-ini-pref-", INI_PREFERENCES, "game-ini-goal");

  const showGameSettingsRows = (data) => {
    const list = byId("game-ini-rows");
    list.replaceChildren();
    (Array.isArray(data.checked) ? data.checked : []).forEach((row) => {
      if (!row || typeof row !== "object") return;
      const item = document.createElement("li");
      item.className = "catalog-item game-ini-row";
      item.dataset.key = asText(row.id);
      // VALORANT's Riot limiters, from the account's RiotUserSettings.ini.
      if (asText(row.id).startsWith("riot:")) item.classList.add("game-ini-riot");
      const label = document.createElement("label");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = "game-ini-choice";
      box.value = asText(row.id);
      const selectable = row.available === true && row.changed === true;
      box.disabled = !selectable;
      box.checked = selectable && (row.explicit_selected === true || (row.optional !== true && row.recommended !== false));
      const title = document.createElement("strong");
      title.textContent = asText(row.title);
      label.append(box, title);
      const values = document.createElement("span");
      values.className = "game-ini-values";
      values.textContent = asText(row.before) + " → " + asText(row.after);
      const about = document.createElement("span");
      about.className = "muted";
      about.textContent = asText(row.description);
      item.append(label, values, about);
      if (row.blocked_reason) {
        const reason = document.createElement("span");
        reason.className = "muted game-ini-blocked";
        reason.textContent = asText(row.blocked_reason);
        item.append(reason);
      }
      list.append(item);
    });
  };

  const showGameSettingsProtection = (data) => {
    const box = byId("game-ini-protection");
    box.hidden = !gameSettingsState.offer;
    byId("game-ini-backups-consent").checked = false;
    if (data.point_confirmed === true) {
      gameSettingsState.protectedOffer = gameSettingsState.offer;
      setText(byId("game-ini-protection-status"), text("Ponto de restauração recente vinculado a esta proposta."));
    } else {
      gameSettingsState.protectedOffer = null;
      setText(byId("game-ini-protection-status"), text("Proteja esta proposta antes de aplicar."));
    }
  };

  const analyzeGameSettings = async () => {
    const game = byId("game-ini-game").value;
    gameSettingsStatus(text("Lendo o arquivo de configuração…"));
    byId("game-ini-results").replaceChildren();
    const reply = await velqora.call("analyze_game_ini", game, gameSettingsPreferences());
    if (!reply.ok || !reply.data) {
      gameSettingsState.offer = null;
      byId("game-ini-review").hidden = true;
      gameSettingsStatus(reply.error || NO_CONNECTION);
      return;
    }
    const data = reply.data;
    gameSettingsState.game = game;
    gameSettingsState.offer = typeof data.id === "string" ? data.id : null;
    byId("game-ini-review").hidden = false;
    setText(byId("game-ini-file"), asText(data.config_file));
    setText(byId("game-ini-message"), asText(data.message));
    setText(byId("game-ini-memory"), asText(data.memory_note));
    const fps = data.fps_plan && typeof data.fps_plan === "object" ? data.fps_plan : null;
    setText(byId("game-ini-fps"), fps ? asText(fps.message) : "");
    showGameSettingsRows(data);
    showGameSettingsProtection(data);
    byId("game-ini-consent").checked = false;
    byId("game-ini-apply").hidden = !gameSettingsState.offer || !(Array.isArray(data.rows) && data.rows.length);
    gameSettingsStatus("");
  };

  const protectGameSettings = async (withPoint) => {
    if (!gameSettingsState.offer) return;
    const status = byId("game-ini-protection-status");
    let reply;
    if (withPoint) {
      setText(status, text("Criando o ponto de restauração…"));
      reply = await velqora.call("create_restore_point", gameSettingsState.game);
    } else {
      if (!byId("game-ini-backups-consent").checked) {
        setText(status, text("Marque a confirmação para continuar sem ponto do Windows."));
        return;
      }
      reply = await velqora.call("authorize_local_backups", gameSettingsState.game, null, true);
    }
    if (!reply.ok) {
      setText(status, reply.error || NO_CONNECTION);
      return;
    }
    gameSettingsState.protectedOffer = gameSettingsState.offer;
    setText(status, asText(reply.data && reply.data.message));
  };

  // An apply's result rows {title, status, message} in the list of that id, as text, each with
  // the label of its status.
  const showResultRows = (listId, rows) => {
    const list = byId(listId);
    list.replaceChildren();
    rows.forEach((row) => {
      const item = document.createElement("li");
      item.className = "catalog-item result-row";
      item.dataset.status = asText(row.status);
      const title = document.createElement("strong");
      title.textContent = asText(row.title);
      const state = document.createElement("span");
      state.className = "result-status row-status-" + asText(row.status);
      // A status without a label shows none rather than its code.
      state.textContent = APPLY_STATUS_LABELS[row.status] ? statusLabel(row.status) : "";
      const message = document.createElement("span");
      message.className = "muted";
      message.textContent = asText(row.message);
      item.append(title, state, message);
      list.append(item);
    });
  };

  const applyGameSettings = async () => {
    if (!gameSettingsState.offer) return;
    const selected = Array.from(document.querySelectorAll(".game-ini-choice"))
      .filter((box) => box.checked && !box.disabled)
      .map((box) => box.value);
    if (!selected.length) {
      gameSettingsStatus(text("Escolha ao menos uma opção proposta."));
      return;
    }
    const consent = byId("game-ini-consent").checked === true;
    gameSettingsStatus(text("Gravando e conferindo o arquivo…"));
    const reply = await velqora.call("apply_game_ini", gameSettingsState.game, gameSettingsState.offer, selected, consent);
    if (!reply.ok) {
      gameSettingsStatus(reply.error || NO_CONNECTION);
      return;
    }
    const rows = Array.isArray(reply.data) ? reply.data : [];
    showResultRows("game-ini-results", rows);
    gameSettingsState.offer = null;
    byId("game-ini-apply").hidden = true;
    byId("game-ini-protection").hidden = true;
    gameSettingsStatus(text("Originais guardados em Restauração."));
  };

  const setupGameSettings = () => {
    const select = byId("game-ini-game");
    if (!select) return;
    addOptions(select, INI_GAMES);
    onClicks([
      ["game-ini-analyze-button", analyzeGameSettings],
      ["game-ini-point-button", () => protectGameSettings(true)],
      ["game-ini-backups-button", () => protectGameSettings(false)],
      ["game-ini-apply-button", applyGameSettings],
      ["game-ini-restore-link", () => show("restore")],
    ]);
  };
