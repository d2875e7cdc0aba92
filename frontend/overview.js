  // ---- Início: what this PC can still take, by area (optimization_overview) ----
  // The program counts on a thread of its own and never while a change runs; the card shows the
  // counts as they arrive (partial first), says when they are paused or being refreshed, and
  // polls the progress only while Início is shown and a count is under way.

  const OVERVIEW_POLL_MS = 1000;
  const overviewState = { shown: false, timer: null, busy: false };

  const overviewCount = (value) =>
    typeof value === "number" && Number.isFinite(value) ? value.toLocaleString("pt-BR") : "—";

  const overviewArea = (area) => {
    const item = document.createElement("li");
    item.className = "overview-area";
    item.dataset.area = asText(area.id);
    const title = document.createElement("span");
    title.className = "overview-area-title";
    title.textContent = asText(area.title);
    const count = document.createElement("strong");
    count.className = "overview-area-count";
    count.textContent = overviewCount(area.remaining);
    const detail = document.createElement("span");
    detail.className = "overview-area-detail muted";
    if (area.configuration_state === "blocked") {
      detail.textContent = area.blocked_reason ? asText(area.blocked_reason) : text("Bloqueado enquanto o jogo está aberto.");
    } else {
      detail.textContent = text("compatíveis") + ": " + overviewCount(area.compatible);
    }
    item.append(title, count, detail);
    return item;
  };

  // The counts of one answer; a paused answer keeps the last counts shown.
  const showOverview = (data) => {
    const card = byId("overview");
    const status = byId("overview-status");
    if (!card) return;
    // A count still running is partial and refreshing; a complete one may be a partial reading
    // (a game unconfirmed, a failed read), which its note says.
    const counting = data.partial === true && data.refreshing === true;
    card.dataset.state = data.paused === true ? "paused" : counting ? "partial" : data.refreshing === true ? "refreshing" : "complete";
    if (data.paused === true) {
      setText(status, text("Contagem pausada: aguardando a operação atual terminar."));
      return;
    }
    setText(
      byId("overview-total"),
      overviewCount(data.remaining) + " " + text("ajustes disponíveis para aplicar, de") + " " + overviewCount(data.total) + " " + text("controles do catálogo"),
    );
    const areas = Array.isArray(data.areas) ? data.areas : [];
    byId("overview-areas").replaceChildren(...areas.filter((area) => area && typeof area === "object").map(overviewArea));
    if (counting) {
      setText(status, text("Contagem parcial") + " · " + asText(data.scope));
    } else if (data.refreshing === true) {
      setText(status, text("Atualizando a contagem em segundo plano…"));
    } else {
      setText(status, asText(data.note));
    }
  };

  const scheduleOverview = () => {
    if (overviewState.timer || !overviewState.shown) return;
    overviewState.timer = window.setTimeout(pollOverview, OVERVIEW_POLL_MS);
  };

  const refreshOverview = async (force = false) => {
    // One answer at a time; a poll that meets a running request tries again later.
    if (overviewState.busy) {
      scheduleOverview();
      return;
    }
    overviewState.busy = true;
    try {
      const reply = await velqora.call("optimization_overview", force);
      if (!reply.ok) {
        setText(byId("overview-status"), reply.error || NO_CONNECTION);
        return;
      }
      const data = reply.data && typeof reply.data === "object" ? reply.data : { paused: true };
      showOverview(data);
      if (data.paused === true || data.partial === true || data.refreshing === true) scheduleOverview();
    } finally {
      overviewState.busy = false;
    }
  };

  async function pollOverview() {
    overviewState.timer = null;
    if (!overviewState.shown) return;
    const progress = await velqora.call("optimization_overview_progress");
    const data = progress.ok && progress.data && typeof progress.data === "object" ? progress.data : {};
    // The progress line says what the status line does not already say.
    const said = (byId("overview-status") || {}).textContent || "";
    const scope = data.scope && data.complete !== true ? asText(data.scope) : "";
    setText(byId("overview-progress"), scope && !said.includes(scope) ? scope : "");
    await refreshOverview();
  }

  const openOverview = () => {
    overviewState.shown = true;
    refreshOverview();
  };

  const leaveOverview = () => {
    overviewState.shown = false;
    if (overviewState.timer) window.clearTimeout(overviewState.timer);
    overviewState.timer = null;
  };

  const setupOverview = () => {
    const button = byId("overview-refresh-button");
    if (button) button.addEventListener("click", () => refreshOverview(true));
  };
