  // ---- the exit: close button, the exit request, the result, and the restart of Windows ----
  // The program asks through the window event "velqora-exit-request" (its detail: the exit id,
  // the pending count and a warning, or an error); nothing closes before the user confirms here.

  // What the window's own title bar may offer, as the start-up payload says ("window"): the
  // minimise button stays hidden where the program cannot minimise its window.
  const windowControls = { minimise: false, drag: false };
  const showWindowControls = (controls) => {
    windowControls.minimise = Boolean(controls && controls.minimise === true);
    windowControls.drag = Boolean(controls && controls.drag === true);
    const minimise = byId("window-minimize");
    if (minimise) minimise.hidden = !windowControls.minimise;
  };

  const setupExit = () => {
    const dialog = byId("exit-dialog");
    const restartDialog = byId("restart-dialog");
    if (!dialog || !restartDialog) return;
    const pending = byId("exit-pending");
    const warning = byId("exit-warning");
    const error = byId("exit-error");
    const results = byId("exit-results");
    const message = byId("exit-message");
    const confirm = byId("exit-confirm");
    const background = byId("exit-background");
    const cancel = byId("exit-cancel");
    const restartOpen = byId("exit-restart");
    let exitId = null;
    let closing = false;

    const open = (which) => {
      if (typeof which.showModal === "function" && !which.open) which.showModal();
      else which.setAttribute("open", "");
    };
    const close = (which) => {
      if (typeof which.close === "function" && which.open) which.close();
      else which.removeAttribute("open");
    };
    const actions = confirm.closest(".actions");
    const busy = (on) => {
      [confirm, background, cancel, restartOpen].forEach((button) => {
        if (button) button.disabled = on || (button === confirm && !exitId);
      });
      // Without a valid exit id there is nothing to confirm: the sentence says what to do instead.
      confirm.hidden = !exitId;
    };
    // Background mode is offered only while the notification area is ready.
    const offerBackground = async () => {
      background.hidden = !generalState.background;
      const available = await refreshBackground();
      if (!closing) background.hidden = !available;
    };

    const showRequest = (detail) => {
      results.replaceChildren();
      results.hidden = true;
      setText(message, "");
      const data = detail && typeof detail === "object" ? detail : {};
      if (typeof data.error === "string") {
        exitId = null;
        setText(pending, "");
        warning.hidden = true;
        error.hidden = false;
        setText(error, data.error);
      } else {
        exitId = typeof data.id === "string" ? data.id : null;
        error.hidden = true;
        const count = Number.isInteger(data.pending_count) ? data.pending_count : null;
        setText(
          pending,
          count === null
            ? text("Não foi possível contar os ajustes registrados.")
            : count === 0
              ? text("Nenhum ajuste registrado aguarda restauração.")
              : count === 1
                ? text("1 ajuste registrado será restaurado antes de sair.")
                : count + " " + text("ajustes registrados serão restaurados antes de sair."),
        );
        warning.hidden = typeof data.warning !== "string";
        setText(warning, typeof data.warning === "string" ? data.warning : "");
      }
      if (actions) actions.hidden = false;
      busy(false);
      open(dialog);
      offerBackground();
    };

    const showResult = (reply) => {
      results.replaceChildren();
      if (!reply.ok) {
        exitId = null;
        setText(message, reply.error || NO_CONNECTION);
        busy(false);
        return;
      }
      const data = reply.data || {};
      (Array.isArray(data.results) ? data.results : []).forEach((row) => {
        const item = document.createElement("li");
        const done = row && (row.status === "done" || row.status === "already");
        item.className = "exit-row " + (done ? "is-done" : "is-failed");
        const title = document.createElement("strong");
        title.textContent = String((row && row.title) || "");
        const note = document.createElement("span");
        note.textContent = String((row && row.message) || "");
        item.append(title, document.createTextNode(" — "), note);
        results.append(item);
      });
      results.hidden = results.childElementCount === 0;
      setText(message, typeof data.message === "string" ? data.message : "");
      if (data.closed === true) {
        // The exit went through: the window is closing and nothing is left to choose.
        closing = true;
        busy(true);
        if (actions) actions.hidden = true;
      } else {
        exitId = null;
        busy(false);
      }
    };

    window.addEventListener("velqora-exit-request", (event) => {
      if (!closing) showRequest(event.detail);
    });

    confirm.addEventListener("click", async () => {
      if (!exitId) return;
      busy(true);
      setText(message, text("Restaurando os ajustes registrados…"));
      showResult(await velqora.call("exit_app", exitId, true));
    });
    background.addEventListener("click", async () => {
      busy(true);
      const reply = await velqora.call("continue_background", true);
      if (reply.ok) {
        exitId = null;
        close(dialog);
      } else {
        setText(message, reply.error || NO_CONNECTION);
      }
      busy(false);
    });
    cancel.addEventListener("click", () => {
      exitId = null;
      close(dialog);
    });

    // The restart: no restoration runs first; the next start decides.
    const reopen = byId("restart-reopen");
    const restartStatus = byId("restart-status");
    const restartConfirm = byId("restart-confirm");
    const restartCancel = byId("restart-cancel");
    restartOpen.addEventListener("click", () => {
      setText(restartStatus, "");
      restartConfirm.disabled = false;
      restartConfirm.hidden = false;
      close(dialog);
      open(restartDialog);
    });
    restartCancel.addEventListener("click", () => close(restartDialog));
    restartConfirm.addEventListener("click", async () => {
      restartConfirm.disabled = true;
      const reply = await velqora.call("restart_computer", true, reopen.checked === true);
      setText(restartStatus, reply.ok ? String(reply.data.message || "") : reply.error || NO_CONNECTION);
      // Once Windows was asked to restart there is nothing more to confirm; the sentence says so.
      if (reply.ok) restartConfirm.hidden = true;
      else restartConfirm.disabled = false;
    });

    // The page's own title bar.
    const control = (action) => velqora.call("window_control", action);
    const minimise = byId("window-minimize");
    const closeButton = byId("window-close");
    if (minimise) minimise.addEventListener("click", () => control("minimize"));
    if (closeButton) {
      closeButton.addEventListener("click", async () => {
        // With "Fechar para a bandeja" the window's own close button hides it in the tray; the
        // tray's Sair and the system's close still ask before exiting.
        if (preferenceState.closeToTray && generalState.background) {
          const hidden = await velqora.call("continue_background", true);
          if (hidden.ok) return;
        }
        const reply = await control("close");
        if (!reply.ok) {
          setText(message, reply.error || NO_CONNECTION);
          results.hidden = true;
          exitId = null;
          showRequest({ error: reply.error || NO_CONNECTION });
        }
      });
    }
    // The drag is asked for only where the system has a move loop to hand it to.
    const drag = byId("titlebar-drag");
    if (drag) {
      drag.addEventListener("mousedown", (event) => {
        if (event.button === 0 && windowControls.drag) control("drag");
      });
    }

    window.__velqoraExitReady = true;
  };
