/* Velqora front end. Everything the page asks of the program goes through velqora.call. */
(function () {
  "use strict";

  // English texts, for a window set to English; the page speaks Brazilian Portuguese.
  const ENGLISH = /* VELQORA_ENGLISH */{};

  /* VELQORA_CONSOLES */

  /* VELQORA_RESTORATION */

  const SHOWN_LANGUAGE = document.documentElement.lang === "en" ? "en" : "pt-BR";
  const text = (portuguese) => (SHOWN_LANGUAGE === "en" && ENGLISH[portuguese]) || portuguese;

  // ---- transport: the one place that knows how a call travels ----

  const NO_CONNECTION = "Sem conexão com o Velqora. Feche esta janela e abra o programa de novo.";

  // The session the launch handed to this tab; only this origin (port included) can read it,
  // and it travels as a header, never as a cookie. Scripts the program runs here carry the nonce
  // this script came with: the page allows no eval.
  const SESSION_KEY = "velqora.session";
  const NONCE = (document.currentScript && document.currentScript.nonce) || "";
  const sessionHeaders = () => ({ "X-Velqora-Session": sessionStorage.getItem(SESSION_KEY) || "" });

  const post = (path, body) =>
    fetch(path, {
      method: "POST",
      headers: { ...sessionHeaders(), "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "omit",
      cache: "no-store",
    });

  const velqora = Object.freeze({
    // A promise of the reply envelope: {ok: true, data} or {ok: false, error[, code]}.
    call: async function (name, ...args) {
      try {
        const response = await post("/call/" + encodeURIComponent(String(name)), { args: args });
        const reply = await response.json();
        if (reply && typeof reply === "object" && typeof reply.ok === "boolean") return reply;
        return { ok: false, error: NO_CONNECTION };
      } catch (error) {
        return { ok: false, error: NO_CONNECTION };
      }
    },
  });
  Object.defineProperty(window, "velqora", { value: velqora, writable: false, configurable: false });

  // Scripts the program runs in the page come over one event stream, read with fetch so that it
  // carries the session. A script with an id answers its result; a window event is a script
  // without one: the program's fixed dispatch statement, whose name and detail are JSON literals.
  const connection = { online: false, listeners: [] };
  const setOnline = (online) => {
    if (connection.online === online) return;
    connection.online = online;
    connection.listeners.forEach((listener) => listener(online));
  };

  // The expression runs as a script of this page's nonce; its value (a promise is awaited) is
  // left on the script element, which is how the page tells a script that did not compile.
  const runScript = async (source) => {
    const element = document.createElement("script");
    element.nonce = NONCE;
    element.textContent = '"use strict";\ndocument.currentScript.velqoraResult = (async () => (\n' + source + "\n))();";
    document.head.appendChild(element);
    element.remove();
    if (!(element.velqoraResult instanceof Promise)) throw new Error("script não executado");
    return element.velqoraResult;
  };

  const onScript = async (data) => {
    let request;
    try {
      request = JSON.parse(data);
    } catch (error) {
      return;
    }
    if (typeof request.id !== "string") {
      try {
        await runScript(String(request.script));
      } catch (error) {
        /* an event nobody could take */
      }
      return;
    }
    let answer;
    try {
      const value = await runScript(String(request.script));
      answer = { id: request.id, ok: true, value: JSON.parse(JSON.stringify(value) ?? "null") };
    } catch (error) {
      answer = { id: request.id, ok: false, error: error && error.message ? error.message : String(error) };
    }
    try {
      await post("/result", answer);
    } catch (error) {
      /* the program waits only so long for an answer */
    }
  };

  // One frame of the stream: "event: <kind>" and "data: <json>" lines; comments keep it alive.
  const onFrame = (frame) => {
    let kind = "message";
    const data = [];
    frame.split("\n").forEach((line) => {
      if (line.startsWith("event:")) kind = line.slice(6).trim();
      else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
    });
    if (data.length === 0) return;
    if (kind === "script") onScript(data.join("\n"));
  };

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  const openStream = async () => {
    for (;;) {
      try {
        const response = await fetch("/events", { headers: sessionHeaders(), credentials: "omit", cache: "no-store" });
        if (!response.ok || !response.body) throw new Error("stream refused");
        setOnline(true);
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffered = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffered += value;
          let end;
          while ((end = buffered.indexOf("\n\n")) >= 0) {
            onFrame(buffered.slice(0, end));
            buffered = buffered.slice(end + 2);
          }
        }
      } catch (error) {
        /* offline until the next try */
      }
      setOnline(false);
      await pause(1000);
    }
  };

  const reportVisibility = () => {
    post("/window", { visible: document.visibilityState === "visible" }).catch(() => {});
  };

  // ---- start-up stages, for the program's log ----

  const stage = (name) => velqora.call("frontend_event", name);
  window.addEventListener("error", () => stage("javascript_error"));
  window.addEventListener("unhandledrejection", () => stage("promise_error"));

  // ---- page state ----

  window.velqoraVideoReady = window.velqoraVideoReady === true;
  window.velqoraVideoFailed = window.velqoraVideoFailed === true;

  const byId = (id) => document.getElementById(id);
  const setText = (element, value) => {
    if (element) element.textContent = value;
  };
  // One option per [value, label] pair, labels as text.
  const addOptions = (select, pairs) =>
    pairs.forEach(([value, label]) => {
      const option = document.createElement("option");
      option.value = value;
      option.textContent = label;
      select.append(option);
    });
  // Each [id, action] pair: a click on the element of that id runs the action, without the event.
  const onClicks = (pairs) =>
    pairs.forEach(([id, action]) => {
      const element = byId(id);
      if (element) element.addEventListener("click", () => action());
    });

  /* VELQORA_UPDATES */

  // ---- navigation: one entry per family of requests that exists in this build ----

  // `open`: what a page reads each time it is shown; `leave`: what stops when another page is
  // shown; `group`: the heading the entry is listed under.
  const DIAGNOSTIC_GROUP = "Diagnóstico";
  const FAMILIES = [
    // Início's counters are read each time it is shown, and polled only while it is.
    { id: "home", label: "Início", open: () => openOverview(), leave: () => leaveOverview() },
    { id: "games", label: "Jogos" },
    // The Minecraft page shows its card's state each time it is shown.
    { id: "minecraft", label: "Minecraft", open: () => loadMinecraftPage() },
    { id: "game_batch", label: "Lote de jogos" },
    { id: "shortcuts", label: "Atalhos do Windows" },
    // The monitor page reads the trial's state each time it is shown.
    { id: "display", label: "Monitor", open: () => loadDisplayPage() },
    // The network page reads the current connection each time it is shown.
    { id: "network", label: "Rede", open: () => loadNetworkPage() },
    // The live view samples only while its page is shown.
    { id: "live", label: "Recursos ao vivo", group: DIAGNOSTIC_GROUP, open: () => openLivePage(), leave: () => leaveLivePage() },
    { id: "system", label: "Informações do sistema", group: DIAGNOSTIC_GROUP, open: () => loadSystemPage() },
    { id: "gpu", label: "GPU", group: DIAGNOSTIC_GROUP, open: () => loadGpuPage() },
    { id: "bios", label: "BIOS", group: DIAGNOSTIC_GROUP },
    { id: "extended", label: "Diagnóstico estendido", group: DIAGNOSTIC_GROUP },
    { id: "guidance", label: "Guia de jogos e consoles", group: DIAGNOSTIC_GROUP },
    { id: "latency", label: "Latência (LatencyMon)", group: DIAGNOSTIC_GROUP },
    { id: "preparation", label: "Preparação avançada", group: DIAGNOSTIC_GROUP },
    // The restoration page shows the journals as they are now.
    { id: "restore", label: "Restauração", open: () => loadRestorePage() },
    // The reference list is read from the installation each time it is shown.
    { id: "reference", label: "Referências", open: () => loadReference() },
    { id: "support", label: "Suporte", open: () => loadSupportPage() },
    { id: "settings", label: "Ajustes", open: () => loadSettingsPage() },
  ];

  const show = (id) => {
    document.querySelectorAll("[data-page]").forEach((page) => {
      page.hidden = page.dataset.page !== id;
    });
    document.querySelectorAll(".menu-item").forEach((item) => {
      if (item.dataset.target === id) item.setAttribute("aria-current", "page");
      else item.removeAttribute("aria-current");
    });
    const content = byId("content");
    if (content) content.scrollTop = 0;
    FAMILIES.forEach((entry) => {
      if (entry.id !== id && entry.leave) entry.leave();
    });
    const family = FAMILIES.find((entry) => entry.id === id);
    if (family && family.open) family.open();
  };

  const buildMenu = () => {
    const menu = byId("menu");
    if (!menu) return;
    menu.replaceChildren();
    let group = null;
    FAMILIES.forEach((family) => {
      if (family.group && family.group !== group) {
        const heading = document.createElement("li");
        heading.className = "menu-heading";
        heading.textContent = text(family.group);
        menu.append(heading);
      }
      group = family.group || null;
      const li = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.className = "menu-item";
      button.dataset.target = family.id;
      const icon = document.createElement("span");
      icon.className = "menu-icon";
      icon.setAttribute("aria-hidden", "true");
      const label = document.createElement("span");
      label.className = "menu-label";
      label.textContent = text(family.label);
      button.append(icon, label);
      button.addEventListener("click", () => show(family.id));
      li.append(button);
      menu.append(li);
    });
  };

  // ---- Início ----

  const checkBridge = async () => {
    const status = byId("bridge-status");
    const reply = await stage("script_ready");
    if (reply.ok) {
      status.className = "status status-ok";
      setText(status, text("O programa respondeu; a interface está conectada."));
    } else {
      status.className = "status status-bad";
      // Sentences from the program are shown exactly as they arrive.
      setText(status, reply.error || NO_CONNECTION);
    }
    return reply;
  };

  // ---- Início: the analysis of the PC ----

  // The guided profiles, as the program names them; "" analyses without a profile.
  const PROFILES = [
    { id: "", title: "Análise geral" },
    { id: "work", title: "Trabalho" },
    { id: "competitive", title: "Competitivo / FPS" },
    { id: "esports", title: "E-Sports" },
    { id: "balanced", title: "Simulação e Construção" },
    { id: "story", title: "Mundo aberto" },
    { id: "gaming", title: "Jogos" },
    { id: "both", title: "Trabalho e jogos" },
  ];

  const STATUS_LABELS = {
    ready: "Disponível",
    already: "Já ajustado",
    pending: "Registro pendente",
    unavailable: "Indisponível",
    manual: "Orientação manual",
  };

  // `review`: {id, preview (the power offer's token or null)} while one is open; `rows` and
  // `plan` are the review's list and its preselection as last shown.
  const analysisState = { busy: false, review: null, rows: [], plan: null };

  const chosenProfile = () => {
    const checked = document.querySelector('input[name="analysis-profile"]:checked');
    return checked && checked.value ? checked.value : null;
  };

  const buildProfiles = () => {
    const list = byId("profile-list");
    if (!list) return;
    list.replaceChildren();
    PROFILES.forEach((profile, index) => {
      const label = document.createElement("label");
      label.className = "profile-option";
      const input = document.createElement("input");
      input.type = "radio";
      input.name = "analysis-profile";
      input.value = profile.id;
      input.checked = index === 0;
      const name = document.createElement("span");
      name.textContent = text(profile.title);
      label.append(input, name);
      list.append(label);
    });
  };

  const asText = (value) => (value === null || value === undefined ? "" : String(value));

  const renderPower = (data) => {
    const state = data.state && typeof data.state === "object" ? data.state : {};
    const plans = state.plans && typeof state.plans === "object" ? state.plans : {};
    setText(
      byId("power-current"),
      state.current_name ? text("Plano ativo: ") + asText(state.current_name) : text("Plano ativo não identificado."),
    );
    setText(byId("power-reason"), asText(data.reason));
    showOffer(data.preview);
    setText(byId("plan-status"), "");
    const select = byId("plan-select");
    const choice = byId("plan-choice");
    select.replaceChildren();
    Object.keys(plans).forEach((guid) => {
      if (guid === state.current) return;
      const option = document.createElement("option");
      option.value = guid;
      option.textContent = asText(plans[guid]);
      select.append(option);
    });
    choice.hidden = select.options.length === 0;
  };

  const showOffer = (preview) => {
    const offer = byId("power-offer");
    if (preview && typeof preview === "object") {
      offer.textContent =
        text("Proposta: trocar ") + asText(preview.before_name) + text(" por ") + asText(preview.after_name) + ".";
      offer.dataset.after = asText(preview.after);
      offer.hidden = false;
    } else {
      offer.textContent = "";
      delete offer.dataset.after;
      offer.hidden = true;
    }
  };

  const renderHardware = (hardware) => {
    const record = hardware && typeof hardware === "object" ? hardware : {};
    setText(byId("hardware-label"), record.label ? asText(record.label) : text("Hardware não classificado nesta análise."));
    // The reasons are a list of short clauses, shown under their heading.
    setText(byId("hardware-reason"), record.reason ? text("Motivos da classe: ") + asText(record.reason) : "");
    setText(byId("hardware-note"), asText(record.note));
  };

  const renderSummary = (summary) => {
    const list = byId("summary-list");
    list.replaceChildren();
    const counts = summary && typeof summary === "object" ? summary : {};
    [
      ["catalog", "Ajustes no catálogo"],
      ["ready", "Disponíveis"],
      ["recommended", "Recomendados"],
      ["already", "Já ajustados"],
      ["pending", "Com registro pendente"],
      ["unavailable", "Indisponíveis"],
      ["manual", "Orientações manuais"],
    ].forEach(([key, label]) => {
      if (key === "manual" && !counts.manual) return;
      const item = document.createElement("li");
      item.dataset.key = key;
      item.textContent = text(label) + ": " + asText(counts[key] ?? 0);
      list.append(item);
    });
  };

  // The group of a row: its catalogue category, else the family its id names. Catalogue rows
  // without a category are Windows' own.
  const ROW_FAMILIES = [
    ["session:", "Sessão de jogo · controles opcionais"],
    ["service:", "Serviços opcionais · parada temporária"],
    ["manual:", "Orientações sem aplicação automática"],
  ];
  const RECOMMENDED_GROUP = "Seleção recomendada";
  const rowGroup = (row) => {
    if (typeof row.category === "string" && row.category.trim()) return row.category.trim();
    const id = asText(row.id);
    const family = ROW_FAMILIES.find(([prefix]) => id.startsWith(prefix));
    return family ? family[1] : "Ajustes do Windows";
  };

  const countText = (count, one, many) => count + " " + text(count === 1 ? one : many);

  // Marks a row as one the automatic preselection chose, with its badge in `place`.
  const markPreselected = (row, place) => {
    row.dataset.preselected = "1";
    const badge = document.createElement("span");
    badge.className = "row-badge";
    badge.textContent = text("Pré-selecionado");
    place.append(badge);
  };

  const rowLine = (row, preselected) => {
    const id = asText(row.id);
    const status = asText(row.status);
    const tr = document.createElement("tr");
    tr.dataset.id = id;
    tr.dataset.status = status;

    const pick = document.createElement("td");
    pick.className = "row-pick-cell";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "row-pick";
    box.disabled = status !== "ready";
    box.checked = preselected;
    box.setAttribute("aria-label", asText(row.title) || id);
    pick.append(box);

    const what = document.createElement("td");
    const title = document.createElement("span");
    title.className = "row-title";
    title.textContent = asText(row.title) || id;
    what.append(title);
    if (row.restart_required === true) {
      const note = document.createElement("span");
      note.className = "row-note muted";
      note.textContent = text("Exige reiniciar o PC");
      what.append(note);
    }
    if (preselected) markPreselected(tr, what);

    const state = document.createElement("td");
    state.className = "row-status-" + status;
    state.append(document.createTextNode(text(STATUS_LABELS[status] || "Indisponível")));
    if (row.message) {
      const message = document.createElement("div");
      message.className = "muted";
      message.textContent = asText(row.message);
      state.append(message);
    }

    const why = document.createElement("td");
    why.className = "muted";
    why.textContent = asText(row.recommendation_reason || row.description);

    tr.append(pick, what, state, why);
    return tr;
  };

  // The rows grouped: the preselected ones first, then one group per category in the order the
  // analysis lists them, each with its counts. Only the first group starts open, so that a
  // catalogue of hundreds of rows stays a short list of headings.
  const renderRows = (rows, plan) => {
    const body = byId("rows-body");
    body.replaceChildren();
    const selected = new Set(Array.isArray(plan && plan.selected) ? plan.selected.map(String) : []);
    const groups = new Map();
    const add = (name, row, preselected) => {
      if (!groups.has(name)) groups.set(name, []);
      groups.get(name).push({ row, preselected });
    };
    const valid = (Array.isArray(rows) ? rows : []).filter((row) => row && typeof row === "object");
    valid.forEach((row) => {
      if (row.status === "ready" && selected.has(asText(row.id))) add(RECOMMENDED_GROUP, row, true);
    });
    valid.forEach((row) => {
      if (!(row.status === "ready" && selected.has(asText(row.id)))) add(rowGroup(row), row, false);
    });
    let first = true;
    groups.forEach((entries, name) => {
      const group = document.createElement("details");
      group.className = "row-group";
      group.dataset.group = name;
      if (name === RECOMMENDED_GROUP) group.dataset.recommended = "1";
      const open = first;
      first = false;
      group.open = open;
      const summary = document.createElement("summary");
      const heading = document.createElement("span");
      heading.className = "row-group-title";
      heading.textContent = text(name);
      const ready = entries.filter((entry) => entry.row.status === "ready").length;
      const counts = document.createElement("span");
      counts.className = "row-group-counts muted";
      counts.textContent =
        countText(entries.length, "ajuste", "ajustes") + " · " + countText(ready, "disponível", "disponíveis");
      summary.append(heading, counts);
      const table = document.createElement("table");
      table.className = "rows-table";
      table.setAttribute("aria-label", text(name));
      const tbody = document.createElement("tbody");
      entries.forEach((entry) => tbody.append(rowLine(entry.row, entry.preselected)));
      table.append(tbody);
      group.append(summary, table);
      body.append(group);
    });
  };

  const renderAnalysis = (data) => {
    analysisState.review = data.settings_id
      ? { id: String(data.settings_id), preview: data.preview && data.preview.id ? String(data.preview.id) : null }
      : null;
    const warning = byId("analysis-warning");
    setText(warning, asText(data.analysis_warning));
    warning.hidden = !data.analysis_warning;
    renderPower(data);
    renderHardware(data.hardware_profile);
    renderSummary(data.settings_summary);
    analysisState.rows = Array.isArray(data.settings) ? data.settings : [];
    analysisState.plan = data.automatic_plan || null;
    renderRows(analysisState.rows, analysisState.plan);
    renderProtection(data);
    setText(
      byId("review-state"),
      analysisState.review ? text("Revisão aberta por 5 minutos. Nada foi alterado no Windows.") : "",
    );
    const result = byId("analysis-result");
    result.dataset.review = analysisState.review ? "open" : "none";
    result.hidden = false;
    onReviewOpened();
    resetReviewOptions(data);
    resetWindowsChoices();
    resetGameBatch();
  };

  const runAnalysis = async () => {
    if (analysisState.busy) return;
    const button = byId("analyze-button");
    const status = byId("analysis-status");
    analysisState.busy = true;
    button.setAttribute("aria-disabled", "true");
    setText(status, text("Analisando este PC…"));
    try {
      const profile = chosenProfile();
      const reply = profile ? await velqora.call("analyze", profile) : await velqora.call("analyze");
      if (reply.ok) {
        renderAnalysis(reply.data || {});
        setText(status, text("Análise concluída."));
        return;
      }
      if (reply.code === "busy") {
        // The page stays usable; the sentence says what to wait for.
        setText(status, reply.error || NO_CONNECTION);
        return;
      }
      // A failed analysis falls back to the partial review, which never fails on a complementary read.
      const partial = await velqora.call("analyze_batch_fallback");
      if (partial.ok) {
        renderAnalysis(partial.data || {});
        setText(status, reply.error || "");
      } else {
        setText(status, partial.error || reply.error || NO_CONNECTION);
      }
    } finally {
      analysisState.busy = false;
      button.removeAttribute("aria-disabled");
    }
  };

  const previewOtherPlan = async () => {
    const select = byId("plan-select");
    const status = byId("plan-status");
    if (!select.value) return;
    const reply = await velqora.call("preview_plan", select.value);
    if (reply.ok) {
      showOffer(reply.data);
      if (analysisState.review) analysisState.review.preview = reply.data && reply.data.id ? String(reply.data.id) : null;
      setText(status, text("Proposta atualizada. Nada foi alterado."));
    } else {
      // A refused preview leaves no offer.
      showOffer(null);
      if (analysisState.review) analysisState.review.preview = null;
      setText(status, reply.error || NO_CONNECTION);
    }
    // The plan controls of the apply step follow the offer.
    updateApplyStep();
  };

  /* VELQORA_PROTECTION */

  /* VELQORA_APPLY */

  /* VELQORA_REVIEW_OPTIONS */

  /* VELQORA_WINDOWS_CHOICES */

  /* VELQORA_RESTORE_PAGE */

  /* VELQORA_CONFLICTS */

  /* VELQORA_GENERAL */

  /* VELQORA_OVERVIEW */

  /* VELQORA_GAMES_PAGE */

  /* VELQORA_GAME_SETTINGS */

  /* VELQORA_ROBLOX */

  /* VELQORA_GAMES */

  /* VELQORA_MINECRAFT_PAGE */

  /* VELQORA_GAME_BATCH */
  /* VELQORA_GAME_GUIDES */

  /* VELQORA_SHORTCUTS_PAGE */

  /* VELQORA_DISPLAY_PAGE */

  /* VELQORA_NETWORK_PAGE */

  /* VELQORA_SUPPORT_PAGE */

  /* VELQORA_REFERENCE */

  /* VELQORA_SETTINGS_PAGE */

  /* VELQORA_DIAGNOSTICS */

  const setupAnalysis = () => {
    buildProfiles();
    setupProtection();
    const button = byId("analyze-button");
    if (button) button.addEventListener("click", () => runAnalysis());
    const preview = byId("plan-preview-button");
    if (preview) preview.addEventListener("click", () => previewOtherPlan());
  };

  // ---- window events ----

  window.addEventListener("velqora-background", (event) => {
    document.body.classList.toggle("is-background", event.detail === true);
  });

  window.addEventListener("velqora-restoration", (event) => showRestorationNotice(event.detail));

  connection.listeners.push((online) => {
    const state = byId("connection-state");
    if (!state) return;
    state.className = "titlebar-state " + (online ? "is-online" : "is-offline");
    setText(state, online ? text("Conectado") : text("Sem conexão"));
  });

  /* VELQORA_EXIT */

  // ---- start ----

  const start = async () => {
    buildMenu();
    show("home");
    setupAnalysis();
    setupApply();
    setupReviewOptions();
    setupWindowsChoices();
    setupRestorePage();
    setupConflicts();
    setupExit();
    setupUpdates();
    setupGeneral();
    setupOverview();
    setupGamesPage();
    setupGameSettings();
    setupRoblox();
    setupGames();
    setupMinecraft();
    setupGameBatch();
    setupGameGuides();
    setupShortcutsPage();
    setupDisplayPage();
    setupNetworkPage();
    setupSupportPage();
    setupSettingsPage();
    setupDiagnostics();
    openStream();
    document.addEventListener("visibilitychange", reportVisibility);
    document.documentElement.dataset.ready = "1";
    await checkBridge();
    await loadBootstrap();
    await loadCatalog();
    stage("bootstrap_ready");
  };

  start().catch(() => stage("bootstrap_failed"));
})();
