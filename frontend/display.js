  // ---- Monitor: the inventory, the proposal, a 15-second trial and the original rate back ----
  // The countdown is the bridge's: while a trial runs the page asks display_state every second
  // and shows the seconds it answers, so a late page never shows more time than the record has.

  const displayState = { offer: null, polling: null };

  const modeText = (mode) =>
    mode && typeof mode === "object"
      ? asText(mode.width) + " × " + asText(mode.height) + " · " + asText(mode.hz) + " Hz"
      : text("Modo não confirmado");

  const showDisplayRows = (report) => {
    const list = byId("display-rows");
    list.replaceChildren();
    (Array.isArray(report.displays) ? report.displays : []).forEach((row) => {
      const li = document.createElement("li");
      li.className = "catalog-item";
      li.dataset.display = asText(row.display);
      const title = document.createElement("strong");
      title.textContent = asText(row.adapter) + " (" + asText(row.display) + ")";
      const current = document.createElement("span");
      current.className = "display-current";
      current.textContent = text("Atual: ") + modeText(row.current);
      const rates = document.createElement("span");
      rates.className = "muted";
      const listed = Array.isArray(row.rates_same_resolution) ? row.rates_same_resolution : [];
      rates.textContent = text("Frequências nesta resolução: ") + (listed.length ? listed.join(", ") + " Hz" : "—");
      const message = document.createElement("span");
      message.className = "muted";
      message.textContent = asText(row.message);
      li.append(title, current, rates, message);
      list.append(li);
    });
  };

  const stopDisplayPolling = () => {
    if (displayState.polling) clearInterval(displayState.polling);
    displayState.polling = null;
  };

  const showDisplayState = (state) => {
    const trial = state && state.state === "trial";
    const held = state && ["confirmed", "conflict", "failed", "prepared"].includes(state.state);
    byId("display-trial").hidden = !trial;
    byId("display-restore").hidden = !(trial || held);
    if (trial) {
      byId("display-proposal").hidden = true;
      setText(
        byId("display-trial-text"),
        text("Testando ") + modeText(state.after) + text(". Volta sozinho para ") + asText(state.before && state.before.hz) +
          text(" Hz em ") + asText(state.seconds) + text(" s."),
      );
      if (!displayState.polling) displayState.polling = setInterval(() => refreshDisplayState(), 1000);
    } else {
      stopDisplayPolling();
    }
    if (trial || held) {
      setText(
        byId("display-restore-text"),
        text("Frequência registrada antes do teste: ") + asText(state.before && state.before.hz) + text(" Hz."),
      );
    }
  };

  const refreshDisplayState = async () => {
    const reply = await velqora.call("display_state");
    if (reply.ok) showDisplayState(reply.data);
    return reply;
  };

  const analyzeDisplay = async () => {
    const status = byId("display-status");
    setText(status, text("Lendo as telas…"));
    const reply = await velqora.call("analyze_display", true);
    if (!reply.ok || !reply.data) {
      setText(status, reply.error || NO_CONNECTION);
      return;
    }
    const report = reply.data;
    showDisplayRows(report);
    setText(byId("display-report-message"), asText(report.message));
    displayState.offer = report.proposal && typeof report.proposal === "object" ? report.proposal : null;
    const card = byId("display-proposal");
    card.hidden = !displayState.offer;
    byId("display-apply-consent").checked = false;
    if (displayState.offer) {
      setText(
        byId("display-proposal-text"),
        text("De ") + modeText(displayState.offer.before) + text(" para ") + modeText(displayState.offer.after) + ".",
      );
      setText(status, "");
    } else {
      setText(status, asText(report.proposal_message));
    }
  };

  const applyDisplay = async () => {
    const status = byId("display-status");
    if (!displayState.offer) return;
    setText(status, text("Testando a frequência…"));
    const reply = await velqora.call("apply_display", displayState.offer.id, byId("display-apply-consent").checked);
    displayState.offer = null;
    byId("display-proposal").hidden = true;
    if (!reply.ok) {
      setText(status, reply.error || NO_CONNECTION);
      await refreshDisplayState();
      return;
    }
    setText(status, text("Confira a imagem e confirme antes do fim do prazo."));
    byId("display-confirm-consent").checked = false;
    showDisplayState(reply.data);
  };

  const confirmDisplay = async () => {
    const status = byId("display-status");
    const state = await refreshDisplayState();
    const id = state.ok && state.data ? state.data.id : null;
    const reply = await velqora.call("confirm_display", id, byId("display-confirm-consent").checked);
    setText(status, reply.ok ? text("Frequência mantida. Você pode voltar à original quando quiser.") : reply.error || NO_CONNECTION);
    if (reply.ok) showDisplayState(reply.data);
    else await refreshDisplayState();
  };

  const restoreDisplay = async () => {
    const status = byId("display-status");
    const reply = await velqora.call("restore_display", byId("display-restore-consent").checked);
    if (!reply.ok) {
      setText(status, reply.error || NO_CONNECTION);
      return;
    }
    const rows = Array.isArray(reply.data) ? reply.data : [];
    setText(status, rows.length ? rows.map((row) => asText(row.message)).join(" ") : text("Nada a restaurar."));
    byId("display-restore-consent").checked = false;
    await refreshDisplayState();
  };

  const loadDisplayPage = () => refreshDisplayState();

  const setupDisplayPage = () => {
    onClicks([
      ["display-analyze-button", analyzeDisplay],
      ["display-apply-button", applyDisplay],
      ["display-confirm-button", confirmDisplay],
      ["display-restore-button", restoreDisplay],
    ]);
  };
