  // ---- Início: the Windows choices ----
  //
  // The optional Windows choices arrive among the review's rows, under their "Windows · …"
  // categories, unmarked; a row that only takes effect after a restart says so. Switching System
  // Protection off needs a confirmation of its own, sent to the program before the batch: it
  // stays valid for five minutes, and restoring the choice never needs it. The confirmation is
  // shown only when the review offers that choice.

  const SYSTEM_RESTORE_ROW = "session:system_restore_off";
  const choiceState = { busy: false };

  const systemRestoreOffered = () =>
    (analysisState.rows || []).some(
      (row) => row && typeof row === "object" && asText(row.id) === SYSTEM_RESTORE_ROW && row.status === "ready",
    );

  // A new analysis starts the confirmation over (the program closes nothing by itself: an open
  // window simply runs out).
  const resetWindowsChoices = () => {
    const box = byId("system-restore-box");
    if (!box) return;
    box.hidden = !(analysisState.review && systemRestoreOffered());
    byId("system-restore-consent").checked = false;
    setText(byId("system-restore-status"), "");
  };

  const sendSystemRestoreConsent = async () => {
    const box = byId("system-restore-consent");
    const status = byId("system-restore-status");
    if (choiceState.busy) return;
    choiceState.busy = true;
    box.disabled = true;
    const wanted = box.checked;
    try {
      const reply = await velqora.call("authorize_system_restore_disable", wanted);
      if (!reply.ok) {
        box.checked = false;
        setText(status, reply.error || NO_CONNECTION);
        return;
      }
      const authorized = Boolean(reply.data && reply.data.authorized === true);
      box.checked = authorized;
      setText(
        status,
        authorized
          ? text("Confirmação válida por 5 minutos. Aplique Desabilitar Recuperação do Sistema dentro desse prazo.")
          : text("Confirmação retirada. Desabilitar Recuperação do Sistema não será aplicado."),
      );
    } finally {
      choiceState.busy = false;
      box.disabled = false;
    }
  };

  const setupWindowsChoices = () => {
    const box = byId("system-restore-consent");
    if (box) box.addEventListener("change", () => sendSystemRestoreConsent());
  };
