  // ---- Início: the start-up payload, this version, background mode and the first steps ----
  // The payload also carries what the other pages show first: the preferences (Ajustes), the
  // game-profile cards (Jogos) and the publisher's links this build has an address for (Suporte).

  // What the payload said of background mode; the exit dialog offers it only when it exists.
  const generalState = { background: false };

  const formatBytes = (value) => {
    if (typeof value !== "number" || !Number.isFinite(value)) return text("indisponível");
    const units = ["B", "KB", "MB", "GB", "TB"];
    let size = value;
    let unit = 0;
    while (size >= 1024 && unit < units.length - 1) {
      size /= 1024;
      unit += 1;
    }
    return size.toLocaleString("pt-BR", { maximumFractionDigits: unit === 0 ? 0 : 1 }) + " " + units[unit];
  };

  // Numbers as a Brazilian reader writes them: "40,6".
  const formatNumber = (value, digits = 1) => Number(value).toLocaleString("pt-BR", { maximumFractionDigits: digits });

  // The hardware classes by their names on the page, never their codes.
  const TIER_LABELS = { fraco: "PC fraco", medio: "PC médio", forte: "PC forte" };

  const showRecoveryNotice = (notice) => {
    const element = byId("recovery-notice");
    if (!element) return;
    if (!notice || typeof notice !== "object" || !notice.message) {
      element.hidden = true;
      return;
    }
    element.className = "status " + (notice.remaining === true ? "status-bad" : "status-ok");
    const message = document.createElement("p");
    message.textContent = String(notice.message);
    element.replaceChildren(message);
    // The restoration's rows, as the program kept them (its last twelve).
    const rows = (Array.isArray(notice.results) ? notice.results : []).slice(-12);
    if (rows.length > 0) {
      const list = document.createElement("ul");
      list.id = "recovery-notice-rows";
      list.className = "restoration-rows";
      rows.forEach((row) => list.append(restorationRow(row)));
      element.append(list);
    }
    element.hidden = false;
    // Shown: until now every start-up payload hands it again, so a reload does not lose it.
    velqora.call("acknowledge_recovery_notice");
  };

  const showBackground = (available) => {
    generalState.background = available;
    showCloseToTray(available);
    setText(
      byId("about-background"),
      available
        ? text("Segundo plano disponível: o Velqora pode continuar pelo ícone da bandeja.")
        : text("Segundo plano indisponível nesta sessão: a bandeja não está pronta."),
    );
  };

  // The notification area can become ready after the page started: asked again when it matters.
  const refreshBackground = async () => {
    const reply = await velqora.call("bootstrap");
    if (reply.ok && reply.data) showBackground(reply.data.background_available === true);
    return generalState.background;
  };

  const loadBootstrap = async () => {
    const reply = await velqora.call("bootstrap");
    if (!reply.ok) {
      setText(byId("about-version"), reply.error || NO_CONNECTION);
      return reply;
    }
    const data = reply.data || {};
    setText(byId("about-version"), text("Versão") + " " + asText(data.version) + " · " + asText(data.build));
    setText(byId("build-label"), asText(data.version));
    showBackground(data.background_available === true);
    showWindowControls(data.window);
    showRecoveryNotice(data.recovery_notice);
    showPreferences(data.preferences);
    showLiveSettings(data.preferences, data.process_rows);
    showProfiles(data.game_profiles);
    showLinks(data.links);
    const onboarding = byId("onboarding");
    if (onboarding) onboarding.hidden = !(data.onboarding && data.onboarding.needed === true);
    if (onboarding && !onboarding.hidden) loadOnboardingContext();
    return reply;
  };

  const loadOnboardingContext = async () => {
    const reply = await velqora.call("onboarding_context");
    const target = byId("onboarding-context");
    if (!reply.ok) {
      setText(target, reply.error || NO_CONNECTION);
      return;
    }
    const data = reply.data || {};
    if (data.pending === true) {
      setText(target, text("O hardware será classificado na primeira análise do PC."));
      return;
    }
    const parts = [];
    if (TIER_LABELS[data.tier]) parts.push(text("Classe do hardware: ") + text(TIER_LABELS[data.tier]) + ".");
    if (data.notebook === true) parts.push(text("Notebook: prefira a tomada para os perfis de desempenho."));
    if (data.notebook === false) parts.push(text("PC de mesa."));
    setText(target, parts.join(" "));
  };

  const runQuickDiagnostic = async () => {
    const list = byId("quick-diagnostic");
    const reply = await velqora.call("guide_quick_diagnostic");
    list.replaceChildren();
    const add = (label) => {
      const item = document.createElement("li");
      item.textContent = label;
      list.append(item);
    };
    if (!reply.ok) {
      add(reply.error || NO_CONNECTION);
      return;
    }
    const data = reply.data || {};
    const memory = data.memory || {};
    if (typeof memory.total === "number" && typeof memory.available === "number") {
      add(
        text("Memória: ") + formatBytes(memory.total - memory.available) + text(" de ") + formatBytes(memory.total) +
          text(" em uso") + (typeof memory.percent === "number" ? " (" + formatNumber(memory.percent) + "%)" : "") + ".",
      );
    }
    if (data.storage) {
      add(text("Disco dos dados: ") + formatBytes(data.storage.free) + text(" livres de ") + formatBytes(data.storage.total) + ".");
    }
    if (data.optimization && typeof data.optimization.remaining === "number") {
      add(text("Ajustes ainda disponíveis: ") + data.optimization.remaining + ".");
    }
    (Array.isArray(data.errors) ? data.errors : []).forEach((error) => add(String(error)));
  };

  const completeOnboarding = async () => {
    const status = byId("onboarding-status");
    const reply = await velqora.call("complete_onboarding");
    if (reply.ok && reply.data && reply.data.completed === true) {
      setText(status, text("Primeiros passos concluídos."));
      byId("onboarding").hidden = true;
    } else {
      setText(status, reply.error || NO_CONNECTION);
    }
  };

  const setupGeneral = () => {
    const quick = byId("quick-diagnostic-button");
    if (quick) quick.addEventListener("click", () => runQuickDiagnostic());
    const done = byId("onboarding-done-button");
    if (done) done.addEventListener("click", () => completeOnboarding());
  };
