  // ---- Jogos: where each INI game keeps its settings file, the installed games and their states ----
  // Paths, labels and sentences come from the bridge and from files on the disk: text only.

  const GAME_STATES = {
    available: "Disponível",
    optimized: "Otimizado",
    review: "Revisar",
    partial: "Parcial",
    saved: "Salvo",
  };
  const OBSERVATION_POLL_MS = 1000;

  const gamesState = { game: null, offer: null, observation: null, timer: null };

  const gameFilesStatus = (sentence) => setText(byId("game-files-status"), sentence);

  const gameTitle = (id) => {
    const known = INI_GAMES.find(([game]) => game === id);
    return known ? known[1] : id;
  };

  // The settings view analyses the game whose file was just found.
  const pointSettingsAt = (game) => {
    const select = byId("game-ini-game");
    if (select && Array.from(select.options).some((option) => option.value === game)) select.value = game;
  };

  const showChoices = (data) => {
    const box = byId("game-files-choices");
    const list = byId("game-files-choice-list");
    list.replaceChildren();
    gamesState.offer = typeof data.id === "string" ? data.id : null;
    (Array.isArray(data.choices) ? data.choices : []).forEach((choice, index) => {
      if (!choice || typeof choice.id !== "string") return;
      const item = document.createElement("li");
      item.className = "catalog-item";
      const label = document.createElement("label");
      const radio = document.createElement("input");
      radio.type = "radio";
      radio.name = "game-files-choice";
      radio.value = choice.id;
      radio.checked = index === 0;
      const words = document.createElement("span");
      words.className = "game-files-label";
      words.textContent = asText(choice.label);
      label.append(radio, words);
      item.append(label);
      list.append(item);
    });
    box.hidden = !gamesState.offer;
  };

  const showSelection = (reply) => {
    byId("game-files-choices").hidden = true;
    if (!reply.ok || !reply.data) {
      gameFilesStatus(reply.error || NO_CONNECTION);
      return;
    }
    const data = reply.data;
    if (data.selected === false && Array.isArray(data.choices)) {
      showChoices(data);
    } else if (data.selected === true) {
      pointSettingsAt(gamesState.game);
    }
    gameFilesStatus(asText(data.message));
  };

  const findGameFile = async (useDefault) => {
    gamesState.game = byId("game-files-game").value;
    gamesState.offer = null;
    gameFilesStatus(useDefault ? text("Procurando nas pastas conhecidas do jogo…") : text("Escolha a pasta na janela que abriu."));
    showSelection(await velqora.call("select_game_ini", gamesState.game, useDefault));
  };

  const chooseGameFile = async () => {
    const picked = document.querySelector("input[name='game-files-choice']:checked");
    if (!gamesState.offer || !picked) return;
    showSelection(await velqora.call("choose_game_configuration", gamesState.game, gamesState.offer, picked.value));
    gamesState.offer = null;
  };

  const stopObservation = () => {
    if (gamesState.timer) window.clearTimeout(gamesState.timer);
    gamesState.timer = null;
    gamesState.observation = null;
    byId("game-files-observe").removeAttribute("aria-disabled");
  };

  const pollObservation = async () => {
    gamesState.timer = null;
    if (!gamesState.observation) return;
    const reply = await velqora.call("finish_game_config_observation", gamesState.game, gamesState.observation);
    if (!reply.ok || !reply.data) {
      stopObservation();
      gameFilesStatus(reply.error || NO_CONNECTION);
      return;
    }
    gameFilesStatus(asText(reply.data.message));
    if (reply.data.waiting === true) {
      gamesState.timer = window.setTimeout(pollObservation, OBSERVATION_POLL_MS);
      return;
    }
    stopObservation();
    if (reply.data.selected === true) pointSettingsAt(gamesState.game);
  };

  const observeGameFile = async () => {
    const button = byId("game-files-observe");
    if (button.getAttribute("aria-disabled") === "true") return;
    stopObservation();
    gamesState.game = byId("game-files-game").value;
    const reply = await velqora.call("begin_game_config_observation", gamesState.game);
    if (!reply.ok || !reply.data || typeof reply.data.id !== "string") {
      gameFilesStatus(reply.error || NO_CONNECTION);
      return;
    }
    gamesState.observation = reply.data.id;
    button.setAttribute("aria-disabled", "true");
    gameFilesStatus(asText(reply.data.message));
    gamesState.timer = window.setTimeout(pollObservation, OBSERVATION_POLL_MS);
  };

  const chooseFortniteFolder = async () => {
    const reply = await velqora.call("select_game_installation", "fortnite");
    if (!reply.ok) {
      gameFilesStatus(reply.error || NO_CONNECTION);
      return;
    }
    gameFilesStatus(reply.data && reply.data.selected === true ? asText(reply.data.message) : text("Escolha cancelada."));
  };

  // The installed games with the badge of each one's adjustments.
  const loadInstalledGames = async (force) => {
    const list = byId("installed-games-list");
    const status = byId("installed-games-status");
    setText(status, text("Procurando jogos instalados…"));
    const [installed, states] = await Promise.all([
      velqora.call("installed_games", force === true),
      velqora.call("optimization_game_states"),
    ]);
    list.replaceChildren();
    if (!installed.ok || !installed.data) {
      setText(status, installed.error || NO_CONNECTION);
      return;
    }
    const badges = states.ok && states.data && typeof states.data === "object" ? states.data : {};
    const games = installed.data.games && typeof installed.data.games === "object" ? installed.data.games : {};
    Object.keys(games).forEach((id) => {
      if (games[id] !== "installed") return;
      const item = document.createElement("li");
      item.className = "catalog-item";
      item.dataset.game = id;
      const name = document.createElement("span");
      name.className = "catalog-name";
      name.textContent = gameTitle(id);
      item.append(name);
      const state = GAME_STATES[badges[id]];
      if (state) {
        const badge = document.createElement("span");
        badge.className = "row-badge";
        badge.dataset.state = asText(badges[id]);
        badge.textContent = text(state);
        item.append(badge);
      }
      addGuideButton(item, id);
      list.append(item);
    });
    setText(status, asText(installed.data.message));
  };

  const setupGames = () => {
    const select = byId("game-files-game");
    if (!select) return;
    addOptions(select, INI_GAMES);
    const fortnite = byId("game-files-fortnite");
    const showFortnite = () => {
      fortnite.hidden = select.value !== "fortnite";
    };
    select.addEventListener("change", showFortnite);
    showFortnite();
    onClicks([
      ["game-files-default", () => findGameFile(true)],
      ["game-files-folder", () => findGameFile(false)],
      ["game-files-choose", chooseGameFile],
      ["game-files-observe", observeGameFile],
      ["game-files-fortnite", chooseFortniteFolder],
      ["installed-games-refresh", () => loadInstalledGames(true)],
    ]);
    loadInstalledGames(false);
  };
