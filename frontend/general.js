  // ---- Início: the start-up payload, the first steps, preferences, shortcuts and the report ----

  // The profile cards and the photo each one shows.
  const PROFILE_PHOTOS = { competitive: "profile-valorant", balanced: "profile-minecraft", story: "profile-gta" };
  const PREFERENCE_CHECKS = ["start_with_windows", "close_to_tray", "keep_adjustments", "reduce_motion", "light_theme"];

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

  const showPreferences = (preferences) => {
    const values = preferences && typeof preferences === "object" ? preferences : {};
    PREFERENCE_CHECKS.forEach((key) => {
      const box = byId("pref-" + key);
      if (box) box.checked = values[key] === 1;
    });
    const refresh = byId("pref-refresh_ms");
    if (refresh && values.refresh_ms !== undefined) refresh.value = String(values.refresh_ms);
    document.body.classList.toggle("reduce-motion", values.reduce_motion === 1);
  };

  const showRecoveryNotice = (notice) => {
    const element = byId("recovery-notice");
    if (!element) return;
    if (!notice || typeof notice !== "object" || !notice.message) {
      element.hidden = true;
      return;
    }
    element.className = "status " + (notice.remaining === true ? "status-bad" : "status-ok");
    setText(element, String(notice.message));
    element.hidden = false;
  };

  const showProfiles = (profiles) => {
    const list = byId("game-profile-cards");
    if (!list) return;
    list.replaceChildren();
    (Array.isArray(profiles) ? profiles : []).forEach((profile) => {
      if (!profile || typeof profile !== "object") return;
      const item = document.createElement("li");
      item.className = "catalog-item profile-card";
      item.dataset.profile = asText(profile.id);
      const words = document.createElement("div");
      const name = document.createElement("div");
      name.className = "catalog-name";
      name.textContent = asText(profile.title);
      const about = document.createElement("div");
      about.className = "muted profile-about";
      about.textContent = asText(profile.description);
      words.append(name, about);
      item.append(words);
      list.append(item);
      const photo = PROFILE_PHOTOS[profile.id];
      if (!photo) return;
      velqora.call("ui_image", photo).then((reply) => {
        if (!reply.ok || typeof reply.data !== "string" || !reply.data.startsWith("data:image/")) return;
        const image = document.createElement("img");
        image.className = "photo";
        image.alt = "";
        image.src = reply.data;
        item.prepend(image);
      });
    });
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
    setText(
      byId("about-background"),
      data.background_available === true
        ? text("Segundo plano disponível: o Velqora pode continuar pelo ícone da bandeja.")
        : text("Segundo plano indisponível nesta sessão: a bandeja não está pronta."),
    );
    showRecoveryNotice(data.recovery_notice);
    showPreferences(data.preferences);
    const rows = byId("pref-process_rows");
    if (rows) rows.value = String(data.process_rows);
    showProfiles(data.game_profiles);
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
    if (data.tier) parts.push(text("Classe do hardware: ") + asText(data.tier));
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
    add(
      text("Memória: ") + formatBytes(memory.total - memory.available) + text(" de ") + formatBytes(memory.total) +
        text(" em uso") + (typeof memory.percent === "number" ? " (" + memory.percent + "%)" : ""),
    );
    if (data.storage) {
      add(text("Disco dos dados: ") + formatBytes(data.storage.free) + text(" livres de ") + formatBytes(data.storage.total));
    }
    if (data.optimization && typeof data.optimization.remaining === "number") {
      add(text("Ajustes ainda disponíveis: ") + data.optimization.remaining);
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

  const changePreference = async (name, value, control) => {
    const status = byId("preferences-status");
    control.disabled = true;
    const reply = await velqora.call("preference", name, value);
    control.disabled = false;
    if (reply.ok) {
      showPreferences(reply.data);
      setText(status, text("Preferência salva."));
    } else {
      setText(status, reply.error || NO_CONNECTION);
      // Back to what the program holds.
      const again = await velqora.call("bootstrap");
      if (again.ok) showPreferences(again.data.preferences);
    }
  };

  const openFrom = async (request, argument) => {
    const status = byId("shortcuts-status");
    const reply = argument === undefined ? await velqora.call(request) : await velqora.call(request, argument);
    setText(status, reply.ok ? text("Aberto no Windows.") : reply.error || NO_CONNECTION);
  };

  const loadSizes = async () => {
    const size = await velqora.call("installation");
    if (size.ok && size.data) {
      setText(
        byId("installation-size"),
        asText(size.data.label) + ": " + formatBytes(size.data.bytes) + (size.data.partial === true ? text(" (parcial)") : ""),
      );
    } else {
      setText(byId("installation-size"), size.error || NO_CONNECTION);
    }
    const community = await velqora.call("discord_stats");
    if (community.ok && community.data) {
      const data = community.data;
      setText(
        byId("community-counts"),
        data.available === true
          ? text("Comunidade: ") + asText(data.members) + text(" membros, ") + asText(data.online) + text(" online")
          : asText(data.message),
      );
    }
  };

  const makeReport = async () => {
    const status = byId("support-report-status");
    const area = byId("support-report-text");
    setText(status, text("Gerando o relatório…"));
    const reply = await velqora.call("report");
    if (reply.ok && typeof reply.data === "string") {
      area.value = reply.data;
      area.hidden = false;
      setText(status, text("Revise o texto antes de compartilhar."));
    } else {
      setText(status, reply.error || NO_CONNECTION);
    }
  };

  const setupGeneral = () => {
    const quick = byId("quick-diagnostic-button");
    if (quick) quick.addEventListener("click", () => runQuickDiagnostic());
    const done = byId("onboarding-done-button");
    if (done) done.addEventListener("click", () => completeOnboarding());
    PREFERENCE_CHECKS.forEach((key) => {
      const box = byId("pref-" + key);
      if (box) box.addEventListener("change", () => changePreference(key, box.checked ? 1 : 0, box));
    });
    const refresh = byId("pref-refresh_ms");
    if (refresh) refresh.addEventListener("change", () => changePreference("refresh_ms", Number(refresh.value), refresh));
    const rows = byId("pref-process_rows");
    if (rows) {
      rows.addEventListener("change", async () => {
        const reply = await velqora.call("process_rows", Number(rows.value));
        setText(byId("preferences-status"), reply.ok ? text("Preferência salva.") : reply.error || NO_CONNECTION);
      });
    }
    document.querySelectorAll("[data-destination]").forEach((button) => {
      button.addEventListener("click", () => openFrom("open_windows", button.dataset.destination));
    });
    document.querySelectorAll("[data-link]").forEach((button) => {
      button.addEventListener("click", () => openFrom("open_link", button.dataset.link));
    });
    const logs = byId("open-logs-button");
    if (logs) logs.addEventListener("click", () => openFrom("open_logs"));
    const report = byId("support-report-button");
    if (report) report.addEventListener("click", () => makeReport());
    const tutorial = byId("tutorial-button");
    if (tutorial) {
      tutorial.addEventListener("click", () => {
        if (!tutorial.disabled && tutorial.getAttribute("aria-disabled") !== "true") openFrom("open_link", "tutorial");
      });
    }
  };
