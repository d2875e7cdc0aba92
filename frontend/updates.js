  // ---- Atualizações: check, the version and its notes, a consented download, installs at exit ----

  const setupUpdates = () => {
    const check = byId("update-check-button");
    const status = byId("update-status");
    const offer = byId("update-offer");
    const version = byId("update-version");
    const notes = byId("update-notes");
    const consent = byId("update-consent");
    const download = byId("update-download-button");
    const waiting = byId("update-waiting");
    if (!check || !offer || !consent || !download) return;

    const busy = (on) => {
      check.disabled = on;
      download.disabled = on || consent.checked !== true;
    };

    const showOffer = (data) => {
      offer.hidden = false;
      setText(version, text("Versão") + " " + String(data.version));
      notes.replaceChildren();
      (Array.isArray(data.notes) ? data.notes : []).forEach((note) => {
        const item = document.createElement("li");
        item.textContent = String(note);
        notes.append(item);
      });
      consent.checked = false;
      download.disabled = true;
    };

    check.addEventListener("click", async () => {
      busy(true);
      setText(status, text("Verificando atualizações…"));
      const reply = await velqora.call("check_updates");
      busy(false);
      offer.hidden = true;
      if (!reply.ok) {
        setText(status, reply.error || NO_CONNECTION);
        return;
      }
      // Sentences from the program are shown exactly as they arrive.
      setText(status, String(reply.data.message || ""));
      if (reply.data.available === true) {
        waiting.hidden = true;
        showOffer(reply.data);
      }
    });

    consent.addEventListener("change", () => {
      download.disabled = consent.checked !== true;
    });

    download.addEventListener("click", async () => {
      if (consent.checked !== true) return;
      busy(true);
      setText(status, text("Baixando e conferindo a atualização…"));
      const reply = await velqora.call("download_update", true);
      busy(false);
      if (!reply.ok) {
        setText(status, reply.error || NO_CONNECTION);
        return;
      }
      offer.hidden = true;
      consent.checked = false;
      setText(status, "");
      waiting.hidden = false;
      setText(waiting, text("Versão") + " " + String(reply.data.version) + ": " +
        text("baixada e conferida. Ela será instalada quando você sair do Velqora."));
    });
  };
