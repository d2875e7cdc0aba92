  // ---- Início: the reviews beside the analysis ----
  //
  // After an analysis, "Revisar testes avançados" asks the program to read the graphics adapters
  // (a DirectX diagnostic report) and to check the four registry experiments and the Recall
  // control; their rows join the list of the open review, under the same review. The symptoms
  // choice and the separate consent to delete Recall's history travel with the request; the
  // consent the program recorded is the one the batch sends as `recall_delete`. "Revisar energia
  // da CPU" proposes the processor-power settings of the active plan; the keys marked there
  // travel with the batch as `cpu_options`. A badge says whether the analysed guided profile is
  // already complete on this PC. Nothing is changed in Windows by these reviews.

  // `recallConsent`: the Recall consent the last review of this analysis recorded; `cpu`: the
  // processor-power offer {id, rows} shown, until the next analysis or batch.
  const gamingState = { busy: false, recallConsent: false };
  const cpuState = { busy: false, offer: null };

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

  // A new analysis starts the reviews over.
  const resetGamingReview = () => {
    const box = byId("gaming-review");
    if (!box) return;
    box.hidden = !analysisState.review;
    byId("gaming-symptoms").checked = false;
    byId("recall-delete-consent").checked = false;
    gamingState.recallConsent = false;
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
      gamingState.recallConsent = byId("recall-delete-consent").checked;
      setText(status, asText(data.message));
      mergeGamingRows(data.rows);
    } finally {
      gamingState.busy = false;
      button.removeAttribute("aria-disabled");
    }
  };

  // What the batch sends as `recall_delete`: the separate consent given with the review, and
  // only when the Recall row is among the chosen ones (a consent without the row would make a
  // batch under the local backups refuse).
  const recallDelete = (chosen) => chosen.includes("recall_snapshots") && gamingState.recallConsent;

  // ---- the processor-power preview ----

  const cpuRowText = (row) => {
    const unit = asText(row.unit);
    const values =
      row.before !== undefined && row.after !== undefined
        ? ": " + asText(row.before) + unit + " → " + asText(row.after) + unit
        : "";
    return asText(row.title) + values;
  };

  const renderCpuRows = (rows) => {
    const list = byId("cpu-rows");
    list.replaceChildren();
    rows.forEach((row) => {
      const item = document.createElement("li");
      item.dataset.id = asText(row.id);
      item.dataset.status = asText(row.status);
      const label = document.createElement("label");
      label.className = "consent";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = "cpu-pick";
      box.disabled = row.available !== true;
      box.checked = row.available === true && row.recommended === true;
      box.addEventListener("change", () => updateApplyStep());
      const title = document.createElement("span");
      title.textContent = cpuRowText(row);
      label.append(box, title);
      const reason = document.createElement("span");
      reason.className = "muted";
      reason.textContent = asText(row.reason);
      item.append(label, reason);
      list.append(item);
    });
  };

  const resetCpuPreview = () => {
    const box = byId("cpu-review");
    if (!box) return;
    box.hidden = !analysisState.review;
    cpuState.offer = null;
    byId("cpu-efficiency").checked = false;
    byId("cpu-rows").replaceChildren();
    setText(byId("cpu-preview-status"), "");
  };

  // The offer's token and the keys marked in it, as the batch takes them; null without a key.
  const cpuOptions = () => {
    if (!cpuState.offer) return null;
    const selected = Array.from(document.querySelectorAll("#cpu-rows li"))
      .filter((item) => {
        const box = item.querySelector("input.cpu-pick");
        return box && box.checked && !box.disabled;
      })
      .map((item) => item.dataset.id);
    return selected.length ? { id: cpuState.offer.id, selected } : null;
  };

  // The titles of the marked keys, for the apply step's summary.
  const chosenCpuTitles = () => {
    const options = cpuOptions();
    if (!options) return [];
    return cpuState.offer.rows.filter((row) => options.selected.includes(asText(row.id))).map((row) => asText(row.title));
  };

  const runCpuPreview = async () => {
    if (cpuState.busy || changeRunning() || !analysisState.review) return;
    const button = byId("cpu-preview-button");
    const status = byId("cpu-preview-status");
    cpuState.busy = true;
    button.setAttribute("aria-disabled", "true");
    setText(status, text("Lendo as preferências de energia da CPU…"));
    try {
      const reply = byId("cpu-efficiency").checked
        ? await velqora.call("preview_cpu_power", "efficiency")
        : await velqora.call("preview_cpu_power");
      // A refused preview leaves no offer: the program replaced the earlier one.
      cpuState.offer = null;
      byId("cpu-rows").replaceChildren();
      if (!reply.ok) {
        setText(status, reply.error || NO_CONNECTION);
        return;
      }
      const data = reply.data || {};
      const rows = (Array.isArray(data.rows) ? data.rows : []).filter((row) => row && typeof row === "object");
      if (data.id) cpuState.offer = { id: String(data.id), rows };
      renderCpuRows(cpuState.offer ? rows : []);
      setText(status, asText(data.message));
    } finally {
      cpuState.busy = false;
      button.removeAttribute("aria-disabled");
      updateApplyStep();
    }
  };

  // A batch used the offer (its values may have changed): a new preview is needed.
  const closeCpuPreview = () => {
    if (!cpuState.offer) return;
    cpuState.offer = null;
    byId("cpu-rows").replaceChildren();
    setText(byId("cpu-preview-status"), text("Proposta usada. Revise novamente após uma nova análise."));
  };

  // ---- the profile-completeness badge ----

  const REVIEWED_PROFILES = new Set(["competitive", "balanced", "story", "esports", "gaming"]);
  const badgeState = { profile: null, asked: 0 };

  const showProfileBadge = async () => {
    const badge = byId("profile-badge");
    if (!badge) return;
    const profile = badgeState.profile;
    const asked = ++badgeState.asked;
    if (!profile) {
      badge.hidden = true;
      return;
    }
    const reply = await velqora.call("profile_review_status", profile);
    // A later analysis asked again: its answer is the one to show.
    if (asked !== badgeState.asked) return;
    if (!reply.ok || !reply.data || typeof reply.data !== "object") {
      badge.hidden = true;
      return;
    }
    const complete = reply.data.complete === true;
    badge.dataset.complete = complete ? "true" : "false";
    setText(
      badge,
      complete
        ? text("Perfil completo: os ajustes principais deste perfil já estão aplicados neste PC.")
        : text("Perfil incompleto: há ajustes principais deste perfil a revisar."),
    );
    badge.hidden = false;
  };

  const resetProfileBadge = (data) => {
    const id = data && data.profile && typeof data.profile === "object" ? asText(data.profile.id) : "";
    badgeState.profile = REVIEWED_PROFILES.has(id) ? id : null;
    showProfileBadge();
  };

  // A new analysis (its reply) starts every review beside it over.
  const resetReviewOptions = (data) => {
    resetGamingReview();
    resetCpuPreview();
    resetProfileBadge(data);
  };

  // After a batch: the offer is used and the profile may be complete now.
  const afterBatchReviews = () => {
    closeCpuPreview();
    showProfileBadge();
  };

  const setupReviewOptions = () => {
    const button = byId("gaming-review-button");
    if (button) button.addEventListener("click", () => runGamingReview());
    const cpu = byId("cpu-preview-button");
    if (cpu) cpu.addEventListener("click", () => runCpuPreview());
  };
