  // ---- Jogos: the manual guide of a game card ----
  // Where the graphics menu is inside the game, what to try first, this PC's tier beside it and the
  // publisher's help page; beside them the manual suggestions for this PC, or a console's guides.
  // Advice only: nothing here changes the machine. Every text comes from the bridge, as text.

  // The console guides of each console of the comparisons (ids of CONSOLE_GUIDES); a console
  // without a guide is not offered.
  const CONSOLE_TITLE_GUIDES = {
    ps5: ["ps5_video", "ps5_presets", "ps_storage", "ps_network", "ps_support"],
    ps4: ["ps4_boost", "ps_network", "ps_support"],
    xsx: ["xbox_video", "xbox_storage", "xbox_network", "xbox_support"],
    xss: ["xbox_video", "xbox_storage", "xbox_network", "xbox_support"],
    xone: ["xbox_network", "xbox_support"],
  };
  const CONSOLE_PREFIX = "console:";

  // `guidance`: this PC's suggestions once read (they do not depend on the game).
  const guideState = { busy: false, guidance: null };

  const guideStatus = (sentence) => setText(byId("game-guide-status"), sentence);

  // The games with a guide are the games with a settings adapter; the consoles, those with guides.
  const fillGuideTitles = (select) => {
    const games = document.createElement("optgroup");
    games.label = text("Jogos");
    addOptions(games, INI_GAMES);
    const consoles = document.createElement("optgroup");
    consoles.label = text("Consoles");
    addOptions(
      consoles,
      VELQORA_CONSOLES.filter((entry) => CONSOLE_TITLE_GUIDES[entry.id]).map((entry) => [
        CONSOLE_PREFIX + entry.id,
        entry.name,
      ]),
    );
    select.append(games, consoles);
  };

  const showGuidance = (rows) => {
    const list = byId("game-guide-pc");
    list.replaceChildren();
    rows.forEach((row) => {
      if (row && typeof row === "object") list.append(listLine(asText(row.title), asText(row.detail)));
    });
  };

  // This PC's suggestions, read once: the request analyses the firmware and Windows' game mode.
  const loadGuidance = async () => {
    if (guideState.guidance) return;
    setText(byId("game-guide-pc-status"), text("Montando as orientações…"));
    const reply = await velqora.call("game_guidance");
    if (!reply.ok) {
      setText(byId("game-guide-pc-status"), replyError(reply));
      return;
    }
    guideState.guidance = Array.isArray(reply.data) ? reply.data : [];
    showGuidance(guideState.guidance);
    setText(byId("game-guide-pc-status"), "");
  };

  const showGameGuide = (game, data) => {
    setText(byId("game-guide-name"), asText(data.name));
    const hardware = data.hardware && typeof data.hardware === "object" ? data.hardware : {};
    const tier = byId("game-guide-tier");
    setText(tier, asText(hardware.label));
    tier.dataset.tier = asText(hardware.tier);
    setText(byId("game-guide-tier-note"), asText(hardware.note));
    const steps = byId("game-guide-steps");
    steps.replaceChildren();
    (Array.isArray(data.steps) ? data.steps : []).forEach((step) => steps.append(element("li", null, asText(step))));
    const help = byId("game-guide-help");
    help.dataset.game = game;
    help.hidden = typeof data.source !== "string" || !data.source;
    byId("game-guide-steps-box").hidden = false;
    byId("game-guide-pc-box").hidden = false;
    byId("game-guide-console-box").hidden = true;
  };

  const showConsoleGuide = (id) => {
    const known = VELQORA_CONSOLES.find((entry) => entry.id === id);
    const links = byId("game-guide-console");
    links.replaceChildren();
    (CONSOLE_TITLE_GUIDES[id] || []).forEach((guide) => {
      const entry = CONSOLE_GUIDES.find(([, guideId]) => guideId === guide);
      if (entry) links.append(consoleGuideButton(guide, entry[2], "game-guide-console-status"));
    });
    setText(byId("game-guide-console-name"), known ? known.name : "");
    setText(byId("game-guide-console-status"), "");
    byId("game-guide-steps-box").hidden = true;
    byId("game-guide-pc-box").hidden = true;
    byId("game-guide-console-box").hidden = false;
  };

  const openGuide = async () => {
    if (guideState.busy) return;
    const title = byId("game-guide-game").value;
    const view = byId("game-guide-view");
    setText(byId("game-guide-help-status"), "");
    if (title.startsWith(CONSOLE_PREFIX)) {
      showConsoleGuide(title.slice(CONSOLE_PREFIX.length));
      view.hidden = false;
      guideStatus("");
      return;
    }
    guideState.busy = true;
    byId("game-guide-open").setAttribute("aria-disabled", "true");
    guideStatus(text("Montando o guia…"));
    try {
      const reply = await velqora.call("game_recommendations", title);
      if (!reply.ok || !reply.data || typeof reply.data !== "object") {
        guideStatus(replyError(reply));
        return;
      }
      showGameGuide(title, reply.data);
      view.hidden = false;
      guideStatus(text("Nada é alterado pelo guia; o que você muda dentro do jogo não entra na Restauração."));
      // One request at a time: the suggestions wait for the guide.
      await loadGuidance();
    } finally {
      guideState.busy = false;
      byId("game-guide-open").removeAttribute("aria-disabled");
    }
  };

  const openGuideHelp = async () => {
    const help = byId("game-guide-help");
    if (help.hidden || !help.dataset.game) return;
    const reply = await velqora.call("open_link", "game_" + help.dataset.game);
    setText(byId("game-guide-help-status"), reply.ok ? text("Aberto no navegador.") : replyError(reply));
  };

  // A game card's way to its guide: the title chosen on the guide card, which opens.
  const addGuideButton = (item, game) => {
    if (!INI_GAMES.some(([id]) => id === game)) return;
    const button = element("button", "button button-ghost game-guide-link", text("Guia"));
    button.type = "button";
    button.dataset.game = game;
    button.addEventListener("click", async () => {
      byId("game-guide-game").value = game;
      byId("game-guide").scrollIntoView({ block: "start" });
      await openGuide();
    });
    item.append(button);
  };

  const setupGameGuides = () => {
    const select = byId("game-guide-game");
    if (!select) return;
    fillGuideTitles(select);
    onClicks([
      ["game-guide-open", openGuide],
      ["game-guide-help", openGuideHelp],
    ]);
  };
