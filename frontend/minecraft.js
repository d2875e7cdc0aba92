  // ---- Minecraft Java: options.txt with its Sodium options, protected, applied, checked; the game folder and the launcher ----
  // Folders, titles, values and sentences come from the bridge and from the player's files: text only.

  const MINECRAFT_PREFERENCES = ["fullscreen", "low_latency", "reduce_vram", "disable_vsync", "raise_fps_limit"];
  const MINECRAFT_STATES = {
    saved: "Salvo",
    changed: "Mudou depois da otimização",
    unregistered: "Nenhum ajuste registrado",
    unconfirmed: "Não confirmado",
    different_folder: "Outra pasta aberta",
  };

  const minecraftState = { offer: null, protectedOffer: null, choices: false };

  const minecraftStatus = (id, sentence) => setText(byId(id), sentence);

  const minecraftItem = (title, detail) => {
    const item = document.createElement("li");
    item.className = "catalog-item";
    const name = document.createElement("strong");
    name.textContent = asText(title);
    item.append(name);
    if (detail !== undefined && detail !== null && detail !== "") {
      const more = document.createElement("span");
      more.className = "muted";
      more.textContent = asText(detail);
      item.append(more);
    }
    return item;
  };

  // ---- the game folder ----

  const showMinecraftFolder = (folder) => {
    if (typeof folder === "string" && folder) setText(byId("minecraft-folder"), folder);
  };

  const showMinecraftChoices = (data) => {
    const list = byId("minecraft-choice-list");
    list.replaceChildren();
    const choices = Array.isArray(data.choices) ? data.choices : [];
    choices.forEach((choice, index) => {
      if (!choice || typeof choice.id !== "string") return;
      const item = document.createElement("li");
      item.className = "catalog-item";
      const label = document.createElement("label");
      const radio = document.createElement("input");
      radio.type = "radio";
      radio.name = "minecraft-choice";
      radio.value = choice.id;
      radio.checked = index === 0;
      const name = document.createElement("strong");
      name.textContent = asText(choice.name);
      const folder = document.createElement("span");
      folder.className = "muted";
      folder.textContent = asText(choice.folder);
      label.append(radio, name);
      item.append(label, folder);
      list.append(item);
    });
    minecraftState.choices = choices.length > 0;
    byId("minecraft-choices").hidden = !minecraftState.choices;
  };

  const showMinecraftSelection = (reply) => {
    if (!reply.ok || !reply.data) {
      minecraftStatus("minecraft-folder-status", reply.error || NO_CONNECTION);
      return;
    }
    const data = reply.data;
    if (data.selected === false && Array.isArray(data.choices)) {
      showMinecraftChoices(data);
    } else {
      byId("minecraft-choices").hidden = true;
      if (data.selected === true) showMinecraftFolder(data.folder);
    }
    minecraftStatus("minecraft-folder-status", asText(data.message));
  };

  const findMinecraftFolder = async (useDefault) => {
    minecraftStatus(
      "minecraft-folder-status",
      useDefault ? text("Procurando as instalações do Minecraft…") : text("Escolha a pasta na janela que abriu."),
    );
    showMinecraftSelection(await velqora.call("select_minecraft_folder", useDefault));
  };

  const chooseMinecraftCandidate = async () => {
    const picked = document.querySelector("input[name='minecraft-choice']:checked");
    if (!picked) return;
    showMinecraftSelection(await velqora.call("select_minecraft_candidate", picked.value));
  };

  const detectMinecraftFolder = async () => {
    minecraftStatus("minecraft-folder-status", text("Procurando o Minecraft aberto…"));
    const reply = await velqora.call("detect_active_minecraft_folder");
    if (!reply.ok || !reply.data) {
      minecraftStatus("minecraft-folder-status", reply.error || NO_CONNECTION);
      return;
    }
    setText(byId("minecraft-active"), asText(reply.data.folder));
    if (reply.data.selected_automatically === true) showMinecraftFolder(reply.data.folder);
    minecraftStatus("minecraft-folder-status", asText(reply.data.message));
  };

  // ---- the combined review ----

  const minecraftPreferences = () => reviewPreferences("minecraft-pref-", MINECRAFT_PREFERENCES, "minecraft-goal");

  const showMinecraftRows = (data) => {
    const list = byId("minecraft-rows");
    list.replaceChildren();
    (Array.isArray(data.checked) ? data.checked : []).forEach((row) => {
      if (!row || typeof row !== "object") return;
      const item = document.createElement("li");
      item.className = "catalog-item minecraft-row";
      item.dataset.key = asText(row.id);
      const label = document.createElement("label");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = "minecraft-choice";
      box.value = asText(row.id);
      box.disabled = row.changed !== true;
      box.checked = row.changed === true && row.optional !== true;
      const title = document.createElement("strong");
      title.textContent = asText(row.title);
      label.append(box, title);
      const values = document.createElement("span");
      values.className = "game-ini-values";
      values.textContent = asText(row.before) + " → " + asText(row.after);
      item.append(label, values);
      if (row.description) {
        const about = document.createElement("span");
        about.className = "muted";
        about.textContent = asText(row.description);
        item.append(about);
      }
      list.append(item);
    });
  };

  const showMinecraftSkipped = (data) => {
    const list = byId("minecraft-skipped");
    list.replaceChildren();
    (Array.isArray(data.skipped) ? data.skipped : []).forEach((note) => {
      const item = document.createElement("li");
      item.className = "muted";
      item.textContent = asText(note);
      list.append(item);
    });
  };

  const showMinecraftProtection = (data) => {
    byId("minecraft-protection").hidden = !minecraftState.offer;
    byId("minecraft-backups-consent").checked = false;
    if (data.point_confirmed === true) {
      minecraftState.protectedOffer = minecraftState.offer;
      minecraftStatus("minecraft-protection-status", text("Ponto de restauração recente vinculado a esta proposta."));
    } else {
      minecraftState.protectedOffer = null;
      minecraftStatus("minecraft-protection-status", text("Proteja esta proposta antes de aplicar."));
    }
  };

  const analyzeMinecraft = async () => {
    minecraftStatus("minecraft-status", text("Lendo options.txt e as opções Sodium…"));
    byId("minecraft-results").replaceChildren();
    const reply = await velqora.call("analyze_minecraft", minecraftPreferences());
    if (!reply.ok || !reply.data) {
      minecraftState.offer = null;
      byId("minecraft-review").hidden = true;
      minecraftStatus("minecraft-status", reply.error || NO_CONNECTION);
      return;
    }
    const data = reply.data;
    minecraftState.offer = typeof data.id === "string" ? data.id : null;
    byId("minecraft-review").hidden = false;
    showMinecraftFolder(data.folder);
    setText(byId("minecraft-version"), asText(data.format_version));
    setText(byId("minecraft-message"), asText(data.message));
    showMinecraftRows(data);
    showMinecraftSkipped(data);
    showMinecraftProtection(data);
    byId("minecraft-consent").checked = false;
    const rows = Array.isArray(data.rows) ? data.rows : [];
    byId("minecraft-apply").hidden = !minecraftState.offer || !rows.length;
    minecraftStatus("minecraft-status", "");
  };

  const protectMinecraft = async (withPoint) => {
    if (!minecraftState.offer) return;
    let reply;
    if (withPoint) {
      minecraftStatus("minecraft-protection-status", text("Criando o ponto de restauração…"));
      reply = await velqora.call("create_restore_point", "minecraft");
    } else {
      if (!byId("minecraft-backups-consent").checked) {
        minecraftStatus("minecraft-protection-status", text("Marque a confirmação para continuar sem ponto do Windows."));
        return;
      }
      reply = await velqora.call("authorize_local_backups", "minecraft", null, true);
    }
    if (!reply.ok) {
      minecraftStatus("minecraft-protection-status", reply.error || NO_CONNECTION);
      return;
    }
    minecraftState.protectedOffer = minecraftState.offer;
    minecraftStatus("minecraft-protection-status", asText(reply.data && reply.data.message));
  };

  const showMinecraftResults = (rows) => {
    const list = byId("minecraft-results");
    list.replaceChildren();
    rows.forEach((row) => {
      const item = minecraftItem(row && row.title, row && row.message);
      item.dataset.status = asText(row && row.status);
      list.append(item);
    });
  };

  const applyMinecraft = async () => {
    if (!minecraftState.offer) return;
    const selected = Array.from(document.querySelectorAll(".minecraft-choice"))
      .filter((box) => box.checked && !box.disabled)
      .map((box) => box.value);
    if (!selected.length) {
      minecraftStatus("minecraft-status", text("Escolha ao menos uma opção proposta."));
      return;
    }
    const consent = byId("minecraft-consent").checked === true;
    minecraftStatus("minecraft-status", text("Gravando e conferindo os arquivos…"));
    const reply = await velqora.call("apply_minecraft", minecraftState.offer, consent, selected);
    if (!reply.ok) {
      minecraftStatus("minecraft-status", reply.error || NO_CONNECTION);
      return;
    }
    showMinecraftResults(Array.isArray(reply.data) ? reply.data : []);
    minecraftState.offer = null;
    byId("minecraft-apply").hidden = true;
    byId("minecraft-protection").hidden = true;
    minecraftStatus("minecraft-status", text("Originais guardados em Restauração."));
  };

  // ---- what is saved, and the diagnostic ----

  const verifyMinecraft = async () => {
    const list = byId("minecraft-checks");
    list.replaceChildren();
    minecraftStatus("minecraft-verify-status", text("Conferindo os arquivos…"));
    const reply = await velqora.call("verify_minecraft");
    if (!reply.ok || !reply.data) {
      minecraftStatus("minecraft-verify-status", reply.error || NO_CONNECTION);
      return;
    }
    const data = reply.data;
    const state = byId("minecraft-verify-state");
    state.dataset.state = asText(data.state);
    setText(state, text(MINECRAFT_STATES[data.state] || asText(data.state)));
    (Array.isArray(data.checks) ? data.checks : []).forEach((check) => {
      if (!check || typeof check !== "object") return;
      const item = minecraftItem(check.title, asText(check.expected) + " · " + asText(check.actual));
      item.dataset.matches = check.matches === true ? "true" : "false";
      list.append(item);
    });
    if (typeof data.active_folder === "string") setText(byId("minecraft-active"), data.active_folder);
    minecraftStatus("minecraft-verify-status", asText(data.message));
  };

  const minecraftDiagnostic = async () => {
    const list = byId("minecraft-diagnostic");
    list.replaceChildren();
    minecraftStatus("minecraft-diagnostic-status", text("Lendo o arquivo do jogo…"));
    const reply = await velqora.call("minecraft_diagnostic");
    if (!reply.ok || !reply.data) {
      minecraftStatus("minecraft-diagnostic-status", reply.error || NO_CONNECTION);
      return;
    }
    const data = reply.data;
    list.append(minecraftItem(text("Arquivo"), data.options_file));
    list.append(minecraftItem(text("Versão do arquivo"), data.format_version));
    list.append(minecraftItem(text("Java aberto"), data.running === true ? text("Sim") : text("Não")));
    list.append(
      minecraftItem(
        text("Pasta do Minecraft aberto"),
        typeof data.active_folder === "string" ? data.active_folder : text("Não confirmada"),
      ),
    );
    (Array.isArray(data.current) ? data.current : []).forEach((row) => {
      if (row && typeof row === "object") list.append(minecraftItem(row.title, row.value));
    });
    const verification = data.verification && typeof data.verification === "object" ? data.verification : {};
    minecraftStatus("minecraft-diagnostic-status", asText(verification.message));
  };

  // ---- the launcher ----

  const chooseMinecraftLauncher = async () => {
    minecraftStatus("minecraft-launcher-status", text("Escolha o launcher na janela que abriu."));
    const reply = await velqora.call("select_minecraft_launcher");
    if (!reply.ok || !reply.data) {
      minecraftStatus("minecraft-launcher-status", reply.error || NO_CONNECTION);
      return;
    }
    if (typeof reply.data.name === "string") setText(byId("minecraft-launcher-name"), reply.data.name);
    minecraftStatus("minecraft-launcher-status", asText(reply.data.message));
  };

  const openMinecraftLauncher = async () => {
    const reply = await velqora.call("open_minecraft_launcher");
    minecraftStatus("minecraft-launcher-status", reply.ok && reply.data ? asText(reply.data.message) : reply.error || NO_CONNECTION);
  };

  // The page shows the card's state and the folder each time it opens; nothing is changed by opening it.
  const loadMinecraftPage = async () => {
    const reply = await velqora.call("optimization_game_states");
    const badge = byId("minecraft-card-state");
    const state = reply.ok && reply.data ? reply.data.minecraft : null;
    badge.hidden = !GAME_STATES[state];
    badge.dataset.state = asText(state);
    setText(badge, GAME_STATES[state] ? text(GAME_STATES[state]) : "");
  };

  const setupMinecraft = () =>
    onClicks([
      ["minecraft-detect-button", () => detectMinecraftFolder()],
      ["minecraft-find-button", () => findMinecraftFolder(true)],
      ["minecraft-folder-button", () => findMinecraftFolder(false)],
      ["minecraft-choose-button", () => chooseMinecraftCandidate()],
      ["minecraft-analyze-button", () => analyzeMinecraft()],
      ["minecraft-point-button", () => protectMinecraft(true)],
      ["minecraft-backups-button", () => protectMinecraft(false)],
      ["minecraft-apply-button", () => applyMinecraft()],
      ["minecraft-verify-button", () => verifyMinecraft()],
      ["minecraft-diagnostic-button", () => minecraftDiagnostic()],
      ["minecraft-launcher-button", () => chooseMinecraftLauncher()],
      ["minecraft-open-button", () => openMinecraftLauncher()],
      ["minecraft-restore-link", () => show("restore")],
      ["game-minecraft-open", () => show("minecraft")],
    ]);
