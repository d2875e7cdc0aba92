  // ---- Jogos: Roblox, its saved preferences and the optional fast flags of the installed version ----
  // Titles, values, paths and sentences come from the bridge and are shown as text only.

  const robloxState = { offer: null, advanced: null };

  const robloxStatus = (sentence) => setText(byId("roblox-status"), sentence);

  const robloxRow = (row, optional) => {
    const item = document.createElement("li");
    item.className = "catalog-item roblox-row";
    item.dataset.key = asText(row.id);
    const label = document.createElement("label");
    const title = document.createElement("strong");
    title.textContent = asText(row.title);
    if (optional) {
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = "roblox-choice";
      box.value = asText(row.id).replace(/^advanced:/, "");
      const selectable = row.available !== false && row.changed === true;
      box.disabled = !selectable;
      box.checked = selectable && row.explicit_selected === true;
      label.append(box);
    }
    label.append(title);
    const values = document.createElement("span");
    values.className = "roblox-values";
    values.textContent = asText(row.before) + " → " + asText(row.after);
    const about = document.createElement("span");
    about.className = "muted";
    about.textContent = asText(row.description);
    item.append(label, values, about);
    return item;
  };

  const showRobloxReview = (data) => {
    const base = byId("roblox-base-rows");
    const advanced = byId("roblox-advanced-rows");
    base.replaceChildren();
    advanced.replaceChildren();
    (Array.isArray(data.checked) ? data.checked : []).forEach((row) => {
      if (row && typeof row === "object") base.append(robloxRow(row, false));
    });
    (Array.isArray(data.rows) ? data.rows : []).forEach((row) => {
      if (row && typeof row === "object" && asText(row.id).startsWith("advanced:")) advanced.append(robloxRow(row, true));
    });
    const flags = data.advanced && typeof data.advanced === "object" ? data.advanced : {};
    setText(byId("roblox-advanced-message"), asText(flags.message));
    robloxState.advanced = typeof flags.id === "string" ? flags.id : null;
  };

  const showRobloxProtection = (data) => {
    byId("roblox-protection").hidden = !robloxState.offer;
    byId("roblox-backups-consent").checked = false;
    setText(
      byId("roblox-protection-status"),
      data.point_confirmed === true
        ? text("Ponto de restauração recente vinculado a esta proposta.")
        : text("Proteja esta proposta antes de aplicar."),
    );
  };

  const chooseRobloxFolder = async (useDefault) => {
    robloxStatus(useDefault ? text("Conferindo a pasta padrão do Roblox…") : text("Escolha a pasta na janela que abriu."));
    const reply = await velqora.call("select_roblox_folder", useDefault);
    if (!reply.ok || !reply.data) {
      robloxStatus(reply.error || NO_CONNECTION);
      return;
    }
    setText(byId("roblox-folder"), reply.data.selected === true ? asText(reply.data.folder) : "");
    robloxStatus(asText(reply.data.message));
  };

  const analyzeRoblox = async () => {
    robloxStatus(text("Lendo as preferências do Roblox…"));
    byId("roblox-results").replaceChildren();
    const goal = byId("roblox-goal").value || null;
    const reply = await velqora.call(
      "analyze_roblox",
      byId("roblox-fullscreen").checked === true,
      goal,
      byId("roblox-limit-fps").checked === true,
      byId("roblox-pixelated").checked === true,
    );
    if (!reply.ok || !reply.data) {
      robloxState.offer = null;
      byId("roblox-review").hidden = true;
      robloxStatus(reply.error || NO_CONNECTION);
      return;
    }
    const data = reply.data;
    robloxState.offer = typeof data.id === "string" ? data.id : null;
    byId("roblox-review").hidden = false;
    setText(byId("roblox-message"), asText(data.message));
    showRobloxReview(data);
    showRobloxProtection(data);
    byId("roblox-consent").checked = false;
    byId("roblox-apply").hidden = !robloxState.offer;
    robloxStatus(data.running === true ? text("Feche o Roblox antes de aplicar.") : "");
  };

  const protectRoblox = async (withPoint) => {
    if (!robloxState.offer) return;
    const status = byId("roblox-protection-status");
    let reply;
    if (withPoint) {
      setText(status, text("Criando o ponto de restauração…"));
      reply = await velqora.call("create_restore_point", "roblox");
    } else {
      if (!byId("roblox-backups-consent").checked) {
        setText(status, text("Marque a confirmação para continuar sem ponto do Windows."));
        return;
      }
      reply = await velqora.call("authorize_local_backups", "roblox", null, true);
    }
    setText(status, reply.ok ? asText(reply.data && reply.data.message) : reply.error || NO_CONNECTION);
  };

  const applyRoblox = async () => {
    if (!robloxState.offer) return;
    const selected = Array.from(document.querySelectorAll(".roblox-choice"))
      .filter((box) => box.checked && !box.disabled)
      .map((box) => box.value);
    const advanced = robloxState.advanced ? { id: robloxState.advanced, selected } : null;
    const consent = byId("roblox-consent").checked === true;
    robloxStatus(text("Gravando e conferindo os arquivos do Roblox…"));
    const reply = await velqora.call("apply_roblox", robloxState.offer, consent, advanced);
    if (!reply.ok) {
      robloxStatus(reply.error || NO_CONNECTION);
      return;
    }
    showResultRows("roblox-results", Array.isArray(reply.data) ? reply.data : []);
    robloxState.offer = null;
    byId("roblox-apply").hidden = true;
    byId("roblox-protection").hidden = true;
    robloxStatus(text("Originais guardados em Restauração."));
  };

  const setupRoblox = () => {
    if (!byId("roblox-card")) return;
    onClicks([
      ["roblox-folder-default", () => chooseRobloxFolder(true)],
      ["roblox-folder-choose", () => chooseRobloxFolder(false)],
      ["roblox-analyze-button", analyzeRoblox],
      ["roblox-point-button", () => protectRoblox(true)],
      ["roblox-backups-button", () => protectRoblox(false)],
      ["roblox-apply-button", applyRoblox],
      ["roblox-restore-link", () => show("restore")],
    ]);
  };
