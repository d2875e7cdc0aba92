  // ---- Rede: the diagnosis, the current connection, the apps to close, the DNS, the network options and the address ----
  // Nothing here changes the machine without its own consent box: the diagnosis and the analyses
  // only read; the apps are only asked to close normally, the ones the user ticked; the DNS provider and the network options follow the review, the protection and
  // the consent; their records are in Restauração like every other change.

  const networkState = { busy: false, dnsOffer: null, options: null, protectedMode: null };

  const NETWORK_PROVIDERS = [
    ["cloudflare", "Cloudflare"],
    ["google", "Google"],
    ["quad9", "Quad9"],
    ["opendns", "OpenDNS"],
  ];

  const listItems = (list, items, line) => {
    list.replaceChildren();
    (Array.isArray(items) ? items : []).forEach((item) => {
      const li = document.createElement("li");
      line(li, item);
      list.append(li);
    });
  };

  const addLine = (li, className, value) => {
    const span = document.createElement("span");
    if (className) span.className = className;
    span.textContent = value;
    li.append(span);
  };

  const addressText = (list) => (Array.isArray(list) && list.length ? list.map(asText).join(", ") : "—");

  // A refused request's sentence in `box`; true when the reply was a refusal.
  const showRefusal = (box, reply) => {
    if (reply.ok) return false;
    setText(box, reply.error || NO_CONNECTION);
    return true;
  };

  // One request at a time from this page; the bridge answers "busy" for changes of other pages.
  const networkCall = async (statusText, name, ...args) => {
    const status = byId("network-status");
    if (networkState.busy) return null;
    networkState.busy = true;
    setText(status, statusText);
    try {
      const reply = await velqora.call(name, ...args);
      setText(status, reply.ok ? "" : reply.error || NO_CONNECTION);
      return reply;
    } finally {
      networkState.busy = false;
    }
  };

  // ---- diagnosis ----

  const renderDiagnosis = (data) => {
    const measured = data.measured === true;
    const summary = measured
      ? text("Destino: ") + asText(data.target) + " · " + text("média ") + asText(data.average_ms) + " ms · " +
        text("variação ") + asText(data.variation_ms) + " ms · " + text("perda ") + asText(data.loss_percent) + "%"
      : text("Sem respostas suficientes nesta amostra.");
    setText(byId("network-diagnosis-summary"), summary);
    setText(byId("network-diagnosis-message"), asText(data.message));
    listItems(byId("network-findings"), data.findings, (li, finding) => addLine(li, "", asText(finding)));
    listItems(byId("network-recommendations"), data.recommendations, (li, row) => {
      li.dataset.id = asText(row.id);
      addLine(li, "row-title", asText(row.title));
      addLine(li, "muted", asText(row.detail));
    });
    listItems(byId("network-tuning"), data.tuning, (li, row) => {
      li.className = "catalog-item";
      addLine(li, "row-title", asText(row.title));
      addLine(li, "network-tuning-status", asText(row.status));
      addLine(li, "muted", asText(row.reason));
    });
    byId("network-diagnosis-result").hidden = false;
  };

  const diagnose = async () => {
    const target = byId("network-target").value;
    const reply = await networkCall(text("Medindo a rede…"), "network_analysis", target);
    if (reply && reply.ok && reply.data) renderDiagnosis(reply.data);
  };

  // ---- current connection ----

  const renderConnection = (data) => {
    const active = data && data.active && typeof data.active === "object" ? data.active : null;
    const list = byId("network-current-rows");
    list.replaceChildren();
    if (!active) {
      setText(byId("network-current-message"), text("O Windows não confirmou uma conexão ativa única."));
      return;
    }
    setText(byId("network-current-message"), "");
    [
      ["Conexão", asText(active.name)],
      ["Adaptador", asText(active.adapter)],
      ["IPv4", addressText(active.ipv4)],
      ["Gateway", addressText(active.gateway)],
      ["DNS IPv4", addressText(active.dns_ipv4)],
    ].forEach(([label, value]) => {
      const li = document.createElement("li");
      addLine(li, "row-title", text(label) + ": ");
      addLine(li, "", value);
      list.append(li);
    });
  };

  const loadConnection = async () => {
    const reply = await velqora.call("current_network");
    if (reply.ok) renderConnection(reply.data);
    else setText(byId("network-current-message"), reply.error || NO_CONNECTION);
  };

  // ---- apps to close ----

  // Closable apps get a box, none ticked; a program without a window to close is only shown.
  const renderApps = (data) => {
    const list = byId("network-apps-list");
    const programs = Array.isArray(data.programs) ? data.programs : [];
    listItems(list, programs, (li, row) => {
      li.className = "catalog-item";
      const label = document.createElement("label");
      if (row.closable === true && typeof row.id === "string") {
        const box = document.createElement("input");
        box.type = "checkbox";
        box.className = "row-pick";
        box.value = row.id;
        label.append(box, " ");
      }
      label.append(asText(row.title));
      li.dataset.name = asText(row.name);
      li.append(label);
      addLine(li, "muted", row.closable === true ? asText(row.name) : text("Sem janela para fechar; pode seguir na bandeja."));
    });
    if (!programs.length) setText(list, text("Nenhum navegador ou sincronizador aberto nesta conta."));
    setText(byId("network-apps-message"), asText(data.message));
    byId("network-apps-consent").checked = false;
    byId("network-apps-close-button").hidden = !programs.some((row) => row.closable === true);
    byId("network-apps-review").hidden = false;
  };

  const scanApps = async () => {
    byId("network-apps-result").replaceChildren();
    const reply = await networkCall(text("Procurando navegadores e sincronizadores…"), "scan_network_apps");
    if (reply && reply.ok && reply.data) renderApps(reply.data);
  };

  const closeApps = async () => {
    const offers = Array.from(document.querySelectorAll("#network-apps-list .row-pick"))
      .filter((box) => box.checked)
      .map((box) => box.value);
    const consent = byId("network-apps-consent");
    const reply = await networkCall(text("Pedindo o fechamento…"), "close_network_apps", offers, consent.checked);
    consent.checked = false;
    if (!reply) return;
    const box = byId("network-apps-result");
    if (showRefusal(box, reply)) return;
    // The offers are used up: the next request starts with a new review.
    byId("network-apps-review").hidden = true;
    showNetworkResults(box, reply.data);
  };

  // ---- DNS ----

  const flushDns = async () => {
    const consent = byId("network-flush-consent");
    const reply = await networkCall(text("Limpando o cache DNS…"), "flush_dns", consent.checked);
    consent.checked = false;
    if (reply) setText(byId("network-flush-result"), reply.ok ? asText(reply.data.message) : reply.error || NO_CONNECTION);
  };

  const dnsServersText = (state) =>
    state && typeof state === "object"
      ? state.automatic === true
        ? text("automático (DHCP)")
        : addressText(state.servers)
      : "—";

  const prepareDns = async () => {
    networkState.dnsOffer = null;
    byId("network-dns-proposal").hidden = true;
    setText(byId("network-dns-result"), "");
    const reply = await networkCall(text("Lendo o DNS da conexão ativa…"), "prepare_network_dns", byId("network-provider").value);
    if (!reply || !reply.ok || !reply.data) return;
    const offer = reply.data;
    networkState.dnsOffer = offer;
    const row = offer.row || {};
    setText(
      byId("network-dns-proposal-text"),
      asText(offer.provider) + ": " + text("de ") + dnsServersText(row.before) + text(" para ") + dnsServersText(row.target) +
        ". " + asText(row.message),
    );
    byId("network-dns-consent").checked = false;
    byId("network-dns-proposal").hidden = false;
  };

  const applyDns = async () => {
    const offer = networkState.dnsOffer;
    if (!offer) return;
    const reply = await networkCall(text("Aplicando o DNS…"), "apply_network_dns", offer.id, byId("network-dns-consent").checked);
    if (!reply) return;
    // The offer is used up by the attempt, whatever it answered.
    networkState.dnsOffer = null;
    byId("network-dns-proposal").hidden = true;
    const result = byId("network-dns-result");
    if (showRefusal(result, reply)) return;
    const rows = Array.isArray(reply.data.results) ? reply.data.results : [];
    setText(
      result,
      rows.map((row) => asText(row.message)).join(" ") + " " + text("DNS conferido: ") + dnsServersText(reply.data.verified_dns) +
        ". " + text("Para voltar ao DNS anterior, use Restauração."),
    );
    await loadConnection();
  };

  // ---- network options ----

  const optionsSelection = () =>
    Array.from(document.querySelectorAll("#network-options-body .row-pick"))
      .filter((box) => box.checked && !box.disabled)
      .map((box) => box.closest("[data-id]").dataset.id);

  const updateOptionsControls = () => {
    const protectedNow = networkState.options && networkState.protectedMode;
    byId("network-options-apply").hidden = !protectedNow;
    setText(
      byId("network-protection-status"),
      protectedNow
        ? networkState.protectedMode === "point"
          ? text("Seleção protegida por um ponto de restauração do Windows confirmado.")
          : text("Seleção protegida pelos backups dos ajustes do Velqora, sem ponto do Windows.")
        : networkState.options
          ? text("Proteja esta seleção antes de aplicar: crie um ponto de restauração ou autorize os backups do Velqora.")
          : "",
    );
  };

  // Rows in groups of their category, none selected; only ready rows can be chosen.
  const renderOptions = (rows) => {
    const body = byId("network-options-body");
    body.replaceChildren();
    const groups = new Map();
    (Array.isArray(rows) ? rows : []).forEach((row) => {
      if (!row || typeof row !== "object") return;
      const name = rowGroup(row);
      if (!groups.has(name)) groups.set(name, []);
      groups.get(name).push(row);
    });
    groups.forEach((entries, name) => {
      const heading = document.createElement("tr");
      heading.className = "row-group-heading";
      heading.dataset.group = name;
      const cell = document.createElement("th");
      cell.colSpan = 4;
      cell.scope = "colgroup";
      cell.textContent = text(name);
      heading.append(cell);
      body.append(heading);
      entries.forEach((row) => {
        const line = rowLine(row, false);
        if (row.restart_required === true) {
          const note = document.createElement("div");
          note.className = "muted";
          note.textContent = text("Exige reiniciar o PC.");
          line.children[1].append(note);
        }
        body.append(line);
      });
    });
  };

  const analyzeOptions = async () => {
    networkState.options = null;
    networkState.protectedMode = null;
    byId("network-options-review").hidden = true;
    setText(byId("network-options-result"), "");
    const reply = await networkCall(text("Analisando as opções de rede…"), "analyze_network_options");
    if (reply && reply.ok && reply.data) {
      networkState.options = reply.data;
      renderOptions(reply.data.rows);
      byId("network-protect-consent").checked = false;
      byId("network-apply-consent").checked = false;
      byId("network-options-review").hidden = false;
    }
    updateOptionsControls();
  };

  const protectOptions = async (mode) => {
    if (!networkState.options) return;
    const box = byId("network-protect-consent");
    const consent = box.checked;
    const waiting = mode === "point" ? text("Criando o ponto de restauração…") : text("Confirmando a proteção…");
    const reply = await networkCall(waiting, "protect_network_options", networkState.options.id, mode, consent);
    box.checked = false;
    if (reply && reply.ok) networkState.protectedMode = mode;
    updateOptionsControls();
    if (reply && reply.ok) setText(byId("network-status"), asText(reply.data.message));
  };

  const applyOptions = async () => {
    if (!networkState.options) return;
    const reply = await networkCall(
      text("Aplicando as opções selecionadas…"),
      "apply_network_options",
      networkState.options.id,
      optionsSelection(),
      byId("network-apply-consent").checked,
    );
    if (!reply) return;
    const result = byId("network-options-result");
    if (showRefusal(result, reply)) return;
    // The offer and its protection are used up: a new change starts with a new analysis.
    networkState.options = null;
    networkState.protectedMode = null;
    byId("network-options-review").hidden = true;
    updateOptionsControls();
    showNetworkResults(result, reply.data);
  };

  const showNetworkResults = (box, data) => {
    box.replaceChildren();
    const lead = document.createElement("p");
    lead.textContent = asText(data.message);
    const list = document.createElement("ul");
    list.className = "catalog-list";
    listItems(list, data.results, (li, row) => {
      li.className = "catalog-item";
      li.dataset.status = asText(row.status);
      addLine(li, "row-title", asText(row.title || row.id));
      addLine(li, "row-status-" + asText(row.status), asText(row.message));
      if (row.restart_required === true) addLine(li, "muted", text("Exige reiniciar o PC."));
    });
    box.append(lead, list);
  };

  const restoreOptions = async () => {
    const consent = byId("network-restore-consent");
    const reply = await networkCall(text("Restaurando as opções de rede…"), "restore_network_options", consent.checked);
    consent.checked = false;
    if (!reply) return;
    const box = byId("network-options-result");
    if (showRefusal(box, reply)) return;
    networkState.options = null;
    networkState.protectedMode = null;
    byId("network-options-review").hidden = true;
    updateOptionsControls();
    if (!Array.isArray(reply.data.results) || !reply.data.results.length) {
      setText(box, text("Nenhuma opção de rede a restaurar."));
      return;
    }
    showNetworkResults(box, reply.data);
  };

  // ---- address renewal ----

  const renewAddress = async () => {
    const consent = byId("network-renew-consent");
    const reply = await networkCall(text("Renovando o IP…"), "renew_network_ip", consent.checked);
    consent.checked = false;
    if (!reply) return;
    setText(byId("network-renew-result"), reply.ok ? asText(reply.data.message) : reply.error || NO_CONNECTION);
    if (reply.ok) await loadConnection();
  };

  const loadNetworkPage = () => loadConnection();

  const setupNetworkPage = () => {
    const provider = byId("network-provider");
    if (provider && !provider.options.length) addOptions(provider, NETWORK_PROVIDERS);
    onClicks([
      ["network-diagnose-button", diagnose],
      ["network-current-button", loadConnection],
      ["network-apps-scan-button", scanApps],
      ["network-apps-close-button", closeApps],
      ["network-flush-button", flushDns],
      ["network-dns-prepare-button", prepareDns],
      ["network-dns-apply-button", applyDns],
      ["network-options-analyze-button", analyzeOptions],
      ["network-point-button", () => protectOptions("point")],
      ["network-backups-button", () => protectOptions("backups")],
      ["network-options-apply-button", applyOptions],
      ["network-options-restore-button", restoreOptions],
      ["network-renew-button", renewAddress],
    ]);
  };
