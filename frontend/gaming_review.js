  // ---- Início: the review of the advanced gaming experiments ----
  //
  // After an analysis, "Revisar testes avançados" asks the program to read the graphics adapters
  // (a DirectX diagnostic report) and to check the four registry experiments and the Recall
  // control; their rows join the list of the open review, under the same review. The symptoms
  // choice and the separate consent to delete Recall's history travel with the request; nothing
  // is changed in Windows here.

  const gamingState = { busy: false };

  const HAGS_LABELS = {
    stable: "HAGS com suporte Stable",
    alwayson: "HAGS sempre ativo pelo driver",
    alwaysoff: "HAGS sem suporte do driver",
    unknown: "suporte a HAGS não informado",
  };

  const adapterText = (adapter) => {
    const name = asText(adapter.name) || text("Adaptador sem nome");
    const support = text(HAGS_LABELS[adapter.support] || HAGS_LABELS.unknown);
    const enabled =
      adapter.enabled === true ? text(" · ativo no driver") : adapter.enabled === false ? text(" · desligado no driver") : "";
    return name + " — " + support + enabled;
  };

  const listInto = (list, items) => {
    list.replaceChildren();
    items.forEach((line) => {
      const item = document.createElement("li");
      item.textContent = line;
      list.append(item);
    });
  };

  // A new analysis starts the review over.
  const resetGamingReview = () => {
    const box = byId("gaming-review");
    if (!box) return;
    box.hidden = !analysisState.review;
    byId("gaming-symptoms").checked = false;
    byId("recall-delete-consent").checked = false;
    setText(byId("gaming-review-status"), "");
    byId("gaming-review-result").hidden = true;
  };

  // The review's rows with the new ones in place of those of the same ids, at the end; what was
  // marked stays marked.
  const mergeGamingRows = (rows) => {
    const chosen = new Set(chosenRows().map((row) => row.id));
    const fresh = (Array.isArray(rows) ? rows : []).filter((row) => row && typeof row === "object");
    const ids = new Set(fresh.map((row) => asText(row.id)));
    analysisState.rows = analysisState.rows.filter((row) => !ids.has(asText(row.id))).concat(fresh);
    renderRows(analysisState.rows, analysisState.plan);
    document.querySelectorAll("#rows-body tr").forEach((tr) => {
      const box = tr.querySelector("input.row-pick");
      if (box && !box.disabled && chosen.has(tr.dataset.id)) box.checked = true;
    });
    // The experiments' group is the one to look at now.
    document.querySelectorAll("#rows-body details.row-group").forEach((group) => {
      if (fresh.some((row) => rowGroup(row) === group.dataset.group)) group.open = true;
    });
    updateApplyStep();
  };

  const runGamingReview = async () => {
    if (gamingState.busy || changeRunning() || !analysisState.review) return;
    const button = byId("gaming-review-button");
    const status = byId("gaming-review-status");
    gamingState.busy = true;
    button.setAttribute("aria-disabled", "true");
    setText(status, text("Revisando adaptadores gráficos…"));
    try {
      const reply = await velqora.call(
        "review_gaming_options",
        byId("gaming-symptoms").checked,
        byId("recall-delete-consent").checked,
      );
      if (!reply.ok) {
        setText(status, reply.error || NO_CONNECTION);
        return;
      }
      const data = reply.data || {};
      const adapters = Array.isArray(data.adapters) ? data.adapters.filter((a) => a && typeof a === "object") : [];
      listInto(
        byId("gaming-adapters"),
        adapters.length ? adapters.map(adapterText) : [text("Nenhum adaptador confirmado pelo DxDiag.")],
      );
      listInto(byId("gaming-limits"), (Array.isArray(data.limits) ? data.limits : []).map(asText));
      byId("gaming-review-result").hidden = false;
      setText(status, asText(data.message));
      mergeGamingRows(data.rows);
    } finally {
      gamingState.busy = false;
      button.removeAttribute("aria-disabled");
    }
  };

  const setupGamingReview = () => {
    const button = byId("gaming-review-button");
    if (button) button.addEventListener("click", () => runGamingReview());
  };
