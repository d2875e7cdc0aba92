  // ---- Início: protecting the review before anything is applied ----
  // A review is protected by a Windows restore point confirmed for it, or by the user's explicit
  // approval to continue with the program's own backups. There is no way to skip.

  const protectionState = { busy: false };

  // "23 h 59 min", "45 min", "menos de 1 min".
  const formatValidity = (seconds) => {
    const total = Math.floor(Number(seconds) || 0);
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    if (hours > 0) return hours + " h " + minutes + " min";
    if (minutes > 0) return minutes + " min";
    return text("menos de 1 min");
  };

  const showProtection = (state, sentence) => {
    const box = byId("protection");
    if (!box) return;
    box.dataset.state = state;
    const status = byId("protection-status");
    setText(status, sentence);
    status.className = "status " + (state === "point" || state === "backups" ? "status-ok" : "status-wait");
    // A protected review's time limit is renewed by each apply: the review line says so.
    showReviewState();
  };

  const setProtectionBusy = (busy) => {
    protectionState.busy = busy;
    const create = byId("create-point-button");
    const approve = byId("approve-backups-button");
    const consent = byId("backups-consent");
    if (busy) {
      create.setAttribute("aria-disabled", "true");
      approve.setAttribute("aria-disabled", "true");
    } else {
      create.removeAttribute("aria-disabled");
      if (consent.checked) approve.removeAttribute("aria-disabled");
    }
  };

  // What the analysis says of the new review's protection.
  const renderProtection = (data) => {
    const consent = byId("backups-consent");
    if (consent) {
      consent.checked = false;
      byId("approve-backups-button").setAttribute("aria-disabled", "true");
    }
    setText(byId("protection-result"), "");
    if (data.point_confirmed === true) {
      showProtection(
        "point",
        text("Revisão protegida por um ponto de restauração do Windows confirmado. Válido por mais ") +
          formatValidity(data.point_valid_seconds) +
          ".",
      );
    } else {
      showProtection(
        "none",
        text("Esta revisão ainda não está protegida. Crie um ponto de restauração ou autorize os backups do Velqora."),
      );
    }
  };

  // The status line of a state the review still has after a refused creation.
  const renderStatusAgain = (state) => {
    if (state === "backups") {
      showProtection("backups", text("Revisão protegida pelos backups dos ajustes do Velqora, sem ponto do Windows."));
    } else if (state === "point") {
      showProtection("point", text("Revisão protegida por um ponto de restauração do Windows confirmado."));
    } else {
      showProtection(
        "none",
        text("Esta revisão ainda não está protegida. Crie um ponto de restauração ou autorize os backups do Velqora."),
      );
    }
  };

  const createPoint = async () => {
    if (protectionState.busy || !analysisState.review) return;
    const previous = byId("protection").dataset.state;
    setProtectionBusy(true);
    showProtection(
      "waiting",
      text("Criando o ponto de restauração. Autorize no Windows se ele pedir; a criação pode levar alguns minutos."),
    );
    setText(byId("protection-result"), "");
    try {
      const reply = await velqora.call("create_restore_point");
      if (reply.ok) {
        const data = reply.data || {};
        showProtection(
          "point",
          text("Revisão protegida por um ponto de restauração do Windows confirmado. Válido por mais ") +
            formatValidity(data.valid_seconds) +
            ".",
        );
        setText(byId("protection-result"), asText(data.message));
      } else {
        // The review keeps the protection it had; the sentence says what happened and what to do.
        renderStatusAgain(previous);
        setText(byId("protection-result"), reply.error || NO_CONNECTION);
      }
    } finally {
      setProtectionBusy(false);
    }
  };

  const approveBackups = async () => {
    const consent = byId("backups-consent");
    if (protectionState.busy || !analysisState.review || !consent.checked) return;
    setProtectionBusy(true);
    try {
      // Consent goes exactly as true, and only after the explicit choice.
      const reply = await velqora.call("authorize_local_backups", null, analysisState.review.id, true);
      if (reply.ok) {
        showProtection("backups", text("Revisão protegida pelos backups dos ajustes do Velqora, sem ponto do Windows."));
        setText(byId("protection-result"), asText((reply.data || {}).message));
      } else {
        setText(byId("protection-result"), reply.error || NO_CONNECTION);
      }
    } finally {
      setProtectionBusy(false);
    }
  };

  const setupProtection = () => {
    const create = byId("create-point-button");
    const approve = byId("approve-backups-button");
    const consent = byId("backups-consent");
    if (!create || !approve || !consent) return;
    create.addEventListener("click", () => createPoint());
    approve.addEventListener("click", () => approveBackups());
    consent.addEventListener("change", () => {
      if (consent.checked && !protectionState.busy) approve.removeAttribute("aria-disabled");
      else approve.setAttribute("aria-disabled", "true");
    });
  };
