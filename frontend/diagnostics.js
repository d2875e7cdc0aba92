  // ---- Diagnóstico: live resources, system information, GPU, BIOS, extended diagnostics, game
  // and console guides, LatencyMon reports and the advanced preparation ----
  // Every request here only reads. The live view asks for a sample while its page is shown and
  // the window is visible; the heavier pages run when their button is pressed and may answer
  // busy while a change runs. Files are picked in the system's dialog, never typed here.

  const INTERVALS = [500, 1000, 2000, 4000, 8000];
  const PROCESS_ROW_CHOICES = [3, 5, 8];

  const diagState = {
    live: { shown: false, timer: null, interval: 1000, rows: 8, processes: [], busy: false },
  };

  // Sentences of the program are shown as they arrive; a busy reply leaves the page usable.
  const replyError = (reply) => reply.error || NO_CONNECTION;

  const element = (tag, className, content) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined && content !== null) node.textContent = String(content);
    return node;
  };

  const percentText = (value) =>
    typeof value === "number" && Number.isFinite(value) ? formatNumber(value, 1) + " %" : text("—");

  // One line of label and value, for the definition lists of the pages.
  const facts = (list, pairs) => {
    list.replaceChildren();
    pairs.forEach(([label, value]) => {
      if (value === null || value === undefined || value === "") return;
      const row = element("div", "diag-fact");
      row.append(element("dt", null, text(label)), element("dd", null, value));
      list.append(row);
    });
  };

  // Rows in collapsed groups of their category, each heading with its count; the first group
  // starts open, so that a long list stays a short list of headings.
  const groupedRows = (container, rows, groupOf, lineOf, unit) => {
    container.replaceChildren();
    const groups = new Map();
    rows.forEach((row) => {
      const name = asText(groupOf(row)).trim() || text("Outros");
      if (!groups.has(name)) groups.set(name, []);
      groups.get(name).push(row);
    });
    let first = true;
    groups.forEach((entries, name) => {
      const group = element("details", "row-group");
      group.dataset.group = name;
      group.open = first;
      first = false;
      const summary = document.createElement("summary");
      summary.append(
        element("span", "row-group-title", name),
        element("span", "row-group-counts muted", countText(entries.length, unit[0], unit[1])),
      );
      const list = element("ul", "diag-list");
      entries.forEach((row) => list.append(lineOf(row)));
      group.append(summary, list);
      container.append(group);
    });
  };

  const listLine = (title, detail) => {
    const item = element("li", "diag-item");
    item.append(element("strong", null, title));
    if (detail) item.append(element("span", "muted", detail));
    return item;
  };

  // A button that runs one request and hands its data to `render`; the status line says what
  // happens meanwhile and shows the program's sentence on a refusal.
  const runButton = (buttonId, statusId, request, working, render) => {
    const button = byId(buttonId);
    if (!button) return;
    button.addEventListener("click", async () => {
      if (button.getAttribute("aria-disabled") === "true") return;
      const status = byId(statusId);
      button.setAttribute("aria-disabled", "true");
      setText(status, text(working));
      try {
        const reply = await velqora.call(request);
        if (reply.ok) {
          setText(status, "");
          render(reply.data);
        } else {
          setText(status, replyError(reply));
        }
      } finally {
        button.removeAttribute("aria-disabled");
      }
    });
  };

  // ---- Recursos ao vivo ----

  const renderLive = (live) => {
    setText(byId("live-cpu"), percentText(live.cpu_percent));
    const used = typeof live.ram_total === "number" && typeof live.ram_available === "number"
      ? live.ram_total - live.ram_available : null;
    setText(
      byId("live-ram"),
      percentText(live.ram_percent) + " · " + formatBytes(used) + text(" de ") + formatBytes(live.ram_total),
    );
    // Processes come every few samples; between them the last list stays.
    if (Array.isArray(live.processes)) diagState.live.processes = live.processes;
    renderProcesses();
  };

  const renderProcesses = () => {
    const body = byId("live-processes");
    if (!body) return;
    body.replaceChildren();
    const shown = diagState.live.processes.slice(0, diagState.live.rows);
    shown.forEach((group) => {
      const tr = document.createElement("tr");
      const name = asText(group.name) + (group.count > 1 ? " (" + asText(group.count) + ")" : "");
      tr.append(
        element("td", null, name),
        element("td", null, percentText(group.cpu_percent)),
        element("td", null, formatBytes(group.rss)),
      );
      body.append(tr);
    });
    byId("live-processes-empty").hidden = shown.length > 0;
  };

  const liveTick = async () => {
    const live = diagState.live;
    live.timer = null;
    if (!live.shown || live.busy) return;
    if (document.visibilityState === "visible") {
      live.busy = true;
      try {
        const reply = await velqora.call("diagnosis");
        const status = byId("live-status");
        if (!reply.ok) {
          setText(status, replyError(reply));
        } else if (reply.data && reply.data.paused === true) {
          setText(status, text("Leitura pausada; outra leitura do sistema está em andamento."));
        } else if (reply.data && reply.data.live) {
          setText(status, text("Atualizado a cada ") + formatNumber(live.interval / 1000, 1) + text(" s."));
          renderLive(reply.data.live);
        }
      } finally {
        live.busy = false;
      }
    }
    if (live.shown) live.timer = setTimeout(liveTick, live.interval);
  };

  const openLivePage = () => {
    const live = diagState.live;
    if (live.shown) return;
    live.shown = true;
    liveTick();
  };

  const leaveLivePage = () => {
    const live = diagState.live;
    live.shown = false;
    if (live.timer) clearTimeout(live.timer);
    live.timer = null;
  };

  const fillChoice = (select, values, current, label) => {
    select.replaceChildren();
    values.forEach((value) => {
      const option = document.createElement("option");
      option.value = String(value);
      option.textContent = label(value);
      option.selected = value === current;
      select.append(option);
    });
  };

  // The interval and the number of programs are the user's settings, kept by the program.
  const showLiveSettings = (preferences, processRows) => {
    const live = diagState.live;
    if (preferences && INTERVALS.includes(preferences.refresh_ms)) live.interval = preferences.refresh_ms;
    if (PROCESS_ROW_CHOICES.includes(processRows)) live.rows = processRows;
    fillChoice(byId("live-interval"), INTERVALS, live.interval, (ms) => formatNumber(ms / 1000, 1) + " s");
    fillChoice(byId("live-rows"), PROCESS_ROW_CHOICES, live.rows, (n) => String(n));
    renderProcesses();
  };

  const setupLivePage = () => {
    showLiveSettings(null, diagState.live.rows);
    const interval = byId("live-interval");
    interval.addEventListener("change", async () => {
      const reply = await velqora.call("preference", "refresh_ms", Number(interval.value));
      if (reply.ok) {
        diagState.live.interval = Number(interval.value);
        setText(byId("live-settings-status"), text("Preferência salva."));
      } else {
        interval.value = String(diagState.live.interval);
        setText(byId("live-settings-status"), replyError(reply));
      }
    });
    const rows = byId("live-rows");
    rows.addEventListener("change", async () => {
      const reply = await velqora.call("process_rows", Number(rows.value));
      if (reply.ok) {
        diagState.live.rows = Number(rows.value);
        renderProcesses();
        setText(byId("live-settings-status"), text("Preferência salva."));
      } else {
        rows.value = String(diagState.live.rows);
        setText(byId("live-settings-status"), replyError(reply));
      }
    });
    document.addEventListener("visibilitychange", () => {
      const live = diagState.live;
      if (live.shown && document.visibilityState === "visible" && !live.timer && !live.busy) liveTick();
    });
  };

  // ---- Informações do sistema ----

  const BATTERY_LABELS = { charging: "Carregando", discharging: "Na bateria", full: "Carga completa" };

  const durationText = (seconds) => {
    if (typeof seconds !== "number" || !Number.isFinite(seconds)) return null;
    const hours = Math.floor(seconds / 3600);
    const minutes = Math.floor((seconds % 3600) / 60);
    return hours > 0 ? hours + " h " + minutes + " min" : minutes + " min";
  };

  const renderSystem = (data) => {
    const info = data.static && typeof data.static === "object" ? data.static : {};
    const state = data.state && typeof data.state === "object" ? data.state : {};
    const cores =
      typeof info.cpu_physical === "number"
        ? formatNumber(info.cpu_physical, 0) + text(" núcleos, ") + formatNumber(info.cpu_logical, 0) + text(" threads")
        : null;
    const board = [info.board_manufacturer, info.board_product].filter((part) => typeof part === "string").join(" ");
    facts(byId("system-hardware"), [
      ["Processador", info.cpu_name],
      ["Núcleos", cores],
      ["Memória", typeof info.ram_total === "number" ? formatBytes(info.ram_total) : null],
      ["Placas de vídeo", Array.isArray(info.gpus) ? info.gpus.join(" · ") : null],
      ["Placa-mãe", board],
      ["Windows", info.windows],
    ]);
    const battery = state.has_battery === true
      ? text(BATTERY_LABELS[state.battery_state] || "Bateria") +
        (typeof state.battery_percent === "number" ? " · " + formatNumber(state.battery_percent, 0) + " %" : "")
      : text("Sem bateria");
    const mains = state.plugged === true ? text("Na tomada") : state.plugged === false ? text("Na bateria") : null;
    facts(byId("system-state"), [
      ["Plano de energia", state.power_plan_name],
      ["Alimentação", mains],
      ["Bateria", battery],
      ["Ligado há", durationText(state.uptime_s)],
    ]);
    const disks = byId("system-disks");
    disks.replaceChildren();
    (Array.isArray(state.disks) ? state.disks : []).forEach((disk) => {
      disks.append(
        listLine(
          asText(disk.mount),
          formatBytes(disk.free) + text(" livres de ") + formatBytes(disk.total) + " · " + percentText(disk.percent) +
            text(" em uso"),
        ),
      );
    });
    const storage = info.storage_inventory && Array.isArray(info.storage_inventory.volumes) ? info.storage_inventory : null;
    renderVolumes(byId("system-volumes"), storage);
  };

  const renderVolumes = (list, inventory) => {
    list.replaceChildren();
    if (!inventory) return;
    inventory.volumes.forEach((volume) => {
      const detail = [volume.disk_name, volume.reason].filter((part) => typeof part === "string" && part).join(" · ");
      list.append(listLine(asText(volume.volume) + " · " + asText(volume.label), detail));
    });
    if (inventory.note) list.append(element("li", "muted", inventory.note));
  };

  const loadSystemPage = async () => {
    const status = byId("system-status");
    setText(status, text("Lendo as informações do sistema…"));
    const reply = await velqora.call("system_info");
    if (!reply.ok) {
      setText(status, replyError(reply));
    } else if (reply.data && reply.data.paused === true) {
      setText(status, text("Outra leitura do sistema está em andamento. Tente de novo em instantes."));
    } else {
      setText(status, "");
      renderSystem(reply.data || {});
    }
  };

  // ---- GPU ----

  // The makers' driver pages, by the vendor key of a report row.
  const DRIVER_DOCUMENTS = {
    nvidia: ["nvidia_drivers", "Drivers NVIDIA"],
    amd: ["amd_drivers", "Drivers AMD"],
    intel: ["intel_drivers", "Drivers Intel"],
  };

  const documentButton = (key, label, statusId) => {
    const button = element("button", "button button-ghost", text(label));
    button.type = "button";
    button.dataset.document = key;
    button.addEventListener("click", async () => {
      const reply = await velqora.call("preparation_documentation", key);
      setText(byId(statusId), reply.ok ? text("Aberto no navegador.") : replyError(reply));
    });
    return button;
  };

  const renderGpu = (data) => {
    const body = byId("gpu-adapters");
    body.replaceChildren();
    const vendors = new Set();
    (Array.isArray(data.adapters) ? data.adapters : []).forEach((row) => {
      const tr = document.createElement("tr");
      const memory = typeof row.dedicated_bytes === "number" ? formatBytes(row.dedicated_bytes) : text("não informada");
      tr.append(
        element("td", null, row.name),
        element("td", null, row.vendor),
        element("td", null, memory),
        element("td", null, row.driver || text("não informado")),
      );
      body.append(tr);
      if (DRIVER_DOCUMENTS[row.source]) vendors.add(row.source);
    });
    setText(
      byId("gpu-complete"),
      data.complete === true
        ? text("Memória de vídeo lida do Windows.")
        : text("Lista parcial: abra Informações do sistema para completar a leitura das placas."),
    );
    const notes = byId("gpu-notes");
    notes.replaceChildren();
    [data.message, ...(Array.isArray(data.recommendations) ? data.recommendations : []), data.driver_message, data.cache_message]
      .filter((note) => typeof note === "string" && note)
      .forEach((note) => notes.append(element("li", null, note)));
    const documents = byId("gpu-documents");
    documents.replaceChildren();
    vendors.forEach((vendor) => {
      const [key, label] = DRIVER_DOCUMENTS[vendor];
      documents.append(documentButton(key, label, "gpu-status"));
    });
    documents.hidden = vendors.size === 0;
  };

  const loadGpuPage = async () => {
    const status = byId("gpu-status");
    setText(status, text("Lendo as placas de vídeo…"));
    const reply = await velqora.call("gpu_diagnostics");
    if (reply.ok) {
      setText(status, "");
      renderGpu(reply.data || {});
    } else {
      setText(status, replyError(reply));
    }
  };

  // ---- BIOS ----

  const MEMORY_TYPES = { 26: "DDR4", 34: "DDR5" };

  const renderBios = (data) => {
    byId("bios-result").hidden = false;
    setText(byId("bios-message"), asText(data.message));
    facts(byId("bios-facts"), [
      ["Fabricante", data.manufacturer],
      ["Placa", data.board],
      ["Modelo", data.system_model],
      ["BIOS", [data.bios_vendor, data.version].filter((part) => typeof part === "string").join(" ")],
      ["Processador", data.cpu],
      ["Placas de vídeo", Array.isArray(data.gpus) && data.gpus.length ? data.gpus.join(" · ") : null],
      ["Memória", typeof data.ram_total_bytes === "number" ? formatBytes(data.ram_total_bytes) : null],
      ["Fonte", data.source],
    ]);
    const modules = byId("bios-memory");
    modules.replaceChildren();
    (Array.isArray(data.memory) ? data.memory : []).forEach((module, index) => {
      const parts = [];
      if (MEMORY_TYPES[module.memory_type]) parts.push(MEMORY_TYPES[module.memory_type]);
      if (typeof module.capacity_bytes === "number") parts.push(formatBytes(module.capacity_bytes));
      if (typeof module.configured_mhz === "number") parts.push(text("configurada ") + module.configured_mhz + " MHz");
      if (typeof module.reported_mhz === "number") parts.push(text("informada ") + module.reported_mhz + " MHz");
      modules.append(listLine(text("Módulo ") + (index + 1), parts.join(" · ")));
    });
    const opportunities = byId("bios-opportunities");
    opportunities.replaceChildren();
    (Array.isArray(data.opportunities) ? data.opportunities : []).forEach((row) => {
      opportunities.append(listLine(asText(row.title), asText(row.detail) + (row.scope ? " · " + asText(row.scope) : "")));
    });
    const checks = byId("bios-checks");
    checks.replaceChildren();
    (Array.isArray(data.checks) ? data.checks : []).forEach((row) => checks.append(listLine(asText(row.title), asText(row.detail))));
  };

  // ---- Diagnóstico estendido ----

  const renderExtended = (data) => {
    byId("extended-result").hidden = false;
    setText(byId("extended-notice"), asText(data.notice));
    const temperatures = byId("extended-temperatures");
    temperatures.replaceChildren();
    (Array.isArray(data.temperatures) ? data.temperatures : []).forEach((row) => {
      temperatures.append(listLine(asText(row.name), formatNumber(row.celsius, 1) + " °C · " + asText(row.source)));
    });
    byId("extended-temperatures-empty").hidden = temperatures.children.length > 0;
    const devices = byId("extended-devices");
    devices.replaceChildren();
    (Array.isArray(data.devices) ? data.devices : []).forEach((row) => {
      devices.append(listLine(asText(row.name), text("Código do Gerenciador de Dispositivos: ") + asText(row.code)));
    });
    byId("extended-devices-empty").hidden = devices.children.length > 0;
    const drivers = Array.isArray(data.drivers) ? data.drivers : [];
    groupedRows(
      byId("extended-drivers"),
      drivers,
      (row) => row.category,
      (row) => listLine(asText(row.name), [row.version, row.provider, row.date].filter((part) => part).join(" · ")),
      ["driver", "drivers"],
    );
    byId("extended-drivers-empty").hidden = drivers.length > 0;
    const storage = data.storage && Array.isArray(data.storage.volumes) ? data.storage : null;
    renderVolumes(byId("extended-volumes"), storage);
    const load = data.load && typeof data.load === "object" ? data.load : {};
    const loadList = byId("extended-load");
    loadList.replaceChildren();
    if (typeof load.cpu_average === "number") {
      loadList.append(
        listLine(
          text("Processador"),
          text("média ") + percentText(load.cpu_average) + text(", núcleo mais ocupado ") + percentText(load.cpu_busiest_core),
        ),
      );
    }
    (Array.isArray(load.gpus) ? load.gpus : []).forEach((gpu) => {
      const parts = [percentText(gpu.percent)];
      if (typeof gpu.celsius === "number") parts.push(formatNumber(gpu.celsius, 0) + " °C");
      if (gpu.scope) parts.push(asText(gpu.scope));
      loadList.append(listLine(asText(gpu.name), parts.join(" · ")));
    });
    if (load.scope) loadList.append(element("li", "muted", load.scope));
    // Frame figures only exist while a capture runs.
    const frames = byId("extended-frames");
    frames.hidden = !(data.frames && typeof data.frames === "object");
    if (!frames.hidden) {
      setText(
        frames,
        text("FPS ") + formatNumber(data.frames.fps, 0) + " · 1% low " + formatNumber(data.frames.low_1, 0) + " · p99 " +
          formatNumber(data.frames.p99_ms, 1) + " ms",
      );
    }
  };

  // ---- Guia de jogos e consoles ----

  // The console makers' pages the program opens, by the guide ids it knows.
  const CONSOLE_GUIDES = [
    ["PlayStation", "ps5_video", "PS5: resolução 4K"],
    ["PlayStation", "ps5_presets", "PS5: predefinições de jogo"],
    ["PlayStation", "ps4_boost", "PS4 Pro: modo Boost"],
    ["PlayStation", "ps_storage", "PS5: armazenamento estendido"],
    ["PlayStation", "ps_network", "PlayStation: conexão"],
    ["PlayStation", "ps_support", "PlayStation: suporte de hardware"],
    ["Xbox", "xbox_video", "Xbox: TV pronta para os novos consoles"],
    ["Xbox", "xbox_network", "Xbox One: conexão de rede"],
    ["Xbox", "xbox_storage", "Xbox Series X|S: armazenamento"],
    ["Xbox", "xbox_support", "Xbox: posição e ventilação"],
  ];

  const renderGuidance = (rows) => {
    const list = byId("guidance-rows");
    list.replaceChildren();
    (Array.isArray(rows) ? rows : []).forEach((row) => list.append(listLine(asText(row.title), asText(row.detail))));
  };

  // The button that opens one console guide's page; the line of `statusId` says how it went.
  const consoleGuideButton = (id, label, statusId) => {
    const button = element("button", "button button-ghost", text(label));
    button.type = "button";
    button.dataset.guide = id;
    button.addEventListener("click", async () => {
      const reply = await velqora.call("console_documentation", id);
      setText(byId(statusId), reply.ok ? text("Aberto no navegador.") : replyError(reply));
    });
    return button;
  };

  const buildConsoleGuides = () => {
    const container = byId("console-guides");
    if (!container) return;
    container.replaceChildren();
    const makers = new Map();
    CONSOLE_GUIDES.forEach(([maker, id, label]) => {
      if (!makers.has(maker)) makers.set(maker, []);
      makers.get(maker).push([id, label]);
    });
    makers.forEach((guides, maker) => {
      const block = element("div", "console-maker");
      block.append(element("h3", null, maker));
      const actions = element("div", "actions");
      guides.forEach(([id, label]) => actions.append(consoleGuideButton(id, label, "console-status")));
      block.append(actions);
      container.append(block);
    });
  };

  // ---- Latência (LatencyMon) ----

  const renderLatency = (data) => {
    const result = byId("latency-result");
    if (data && data.cancelled === true) {
      setText(byId("latency-status"), text("Nenhum arquivo selecionado."));
      return;
    }
    result.hidden = false;
    const origin = [data.source, data.file_name].filter((part) => typeof part === "string" && part).join(" · ");
    setText(byId("latency-source"), origin);
    setText(byId("latency-message"), asText(data.message));
    const list = byId("latency-drivers");
    list.replaceChildren();
    (Array.isArray(data.drivers) ? data.drivers : []).forEach((row) => {
      const parts = [];
      if (typeof row.highest_execution_us === "number") {
        parts.push(text("maior tempo ") + formatNumber(row.highest_execution_us, 3) + " µs");
        parts.push(text("referência ") + formatNumber(row.reference_us, 0) + " µs");
        parts.push(row.above_reference === true ? text("acima da referência") : text("dentro da referência"));
      }
      list.append(listLine(asText(row.kind) + " · " + asText(row.driver), parts.join(" · ")));
    });
  };

  // ---- Preparação avançada ----

  const DOCUMENT_LABELS = {
    usb: "Suspensão seletiva USB",
    pcie: "Energia do link PCIe",
    network: "Desempenho de TCP/IP",
    input: "Parâmetros de entrada do Windows",
    islc: "Site do ISLC",
    nvidia: "Aplicativo NVIDIA",
    amd: "Software AMD",
    intel: "Software Intel Arc",
  };

  const FACT_AREAS = {
    tcp: "TCP",
    rss: "RSS",
    advanced: "Propriedades do adaptador de rede",
    disks: "Discos",
    input: "Dispositivos de entrada",
  };

  const renderPreparation = (data) => {
    byId("preparation-result").hidden = false;
    setText(byId("preparation-message"), asText(data.message));
    setText(
      byId("preparation-partial"),
      data.partial === true ? text("Leitura parcial: parte das informações do Windows não foi confirmada.") : "",
    );
    const sections = byId("preparation-sections");
    sections.replaceChildren();
    (Array.isArray(data.sections) ? data.sections : []).forEach((section) => {
      const item = listLine(asText(section.title) + " · " + asText(section.status), asText(section.detail));
      const keys = Array.isArray(section.sources) ? section.sources : section.source ? [section.source] : [];
      const known = keys.filter((key) => DOCUMENT_LABELS[key]);
      if (known.length) {
        const actions = element("div", "actions");
        known.forEach((key) => actions.append(documentButton(key, DOCUMENT_LABELS[key], "preparation-document-status")));
        item.append(actions);
      }
      sections.append(item);
    });
    const found = Array.isArray(data.facts) ? data.facts : [];
    groupedRows(
      byId("preparation-facts"),
      found,
      (row) => FACT_AREAS[row.area] || row.area,
      (row) => element("li", "diag-item", asText(row.value)),
      ["leitura", "leituras"],
    );
    byId("preparation-facts-empty").hidden = found.length > 0;
    const apps = byId("preparation-apps");
    apps.replaceChildren();
    (Array.isArray(data.apps) ? data.apps : []).forEach((app) => {
      apps.append(listLine(asText(app.title), app.running === true ? text("Em execução") : text("Instalado")));
    });
    byId("preparation-apps-empty").hidden = apps.children.length > 0;
  };

  const renderPackage = (data) => {
    const result = byId("islc-result");
    if (data.cancelled === true) {
      result.hidden = true;
      setText(byId("islc-status"), asText(data.message));
      return;
    }
    result.hidden = false;
    setText(byId("islc-sha256"), asText(data.sha256));
    setText(byId("islc-size"), formatBytes(data.bytes));
    setText(byId("islc-message"), asText(data.message));
  };

  // ---- set-up ----

  const setupDiagnostics = () => {
    setupLivePage();
    runButton("system-refresh", "system-status", "system_info", "Lendo as informações do sistema…", (data) => {
      if (data && data.paused === true) {
        setText(byId("system-status"), text("Outra leitura do sistema está em andamento. Tente de novo em instantes."));
      } else {
        renderSystem(data || {});
      }
    });
    runButton("bios-button", "bios-status", "bios_analysis", "Lendo o firmware e a placa…", (data) => renderBios(data || {}));
    runButton("extended-button", "extended-status", "extended_diagnostics", "Lendo drivers, dispositivos e sensores…",
      (data) => renderExtended(data || {}));
    runButton("guidance-button", "guidance-status", "game_guidance", "Montando as orientações…", renderGuidance);
    buildConsoleGuides();
    runButton("latency-find-button", "latency-status", "find_latency_report", "Procurando relatórios salvos…",
      (data) => renderLatency(data || {}));
    runButton("latency-import-button", "latency-status", "import_latency_report", "Aguardando a escolha do arquivo…",
      (data) => renderLatency(data || {}));
    runButton("preparation-button", "preparation-status", "preparation_audit", "Lendo a preparação deste PC…",
      (data) => renderPreparation(data || {}));
    runButton("islc-button", "islc-status", "inspect_islc_package", "Aguardando a escolha do arquivo…",
      (data) => renderPackage(data || {}));
  };
