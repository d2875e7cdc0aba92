  // ---- Referências: the published description of each adjustment, for comparison ----
  // The list is the installation's own file, shown as text; a button asks the program to open one
  // entry's source, which it does only for sources inside the address this build allows.

  const referenceText = (value) => (typeof value === "string" ? value : "");

  const openReference = async (id, status) => {
    const reply = await velqora.call("open_adjustment_reference", id);
    setText(status, reply.ok ? text("Fonte aberta no navegador.") : reply.error || NO_CONNECTION);
  };

  const showReference = (settings, canOpen) => {
    const list = byId("reference-list");
    list.replaceChildren();
    settings.forEach((entry) => {
      if (!entry || typeof entry !== "object" || typeof entry.id !== "string") return;
      const item = document.createElement("li");
      item.className = "catalog-item reference-item";
      item.dataset.reference = entry.id;
      const body = document.createElement("div");
      const title = document.createElement("strong");
      title.textContent = referenceText(entry.title) || entry.id;
      const detail = document.createElement("p");
      detail.className = "muted";
      detail.textContent = [referenceText(entry.area), referenceText(entry.summary)].filter(Boolean).join(" · ");
      const status = document.createElement("p");
      status.className = "muted reference-status";
      status.setAttribute("role", "status");
      body.append(title, detail, status);
      item.append(body);
      if (canOpen) {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "button button-ghost";
        button.textContent = text("Abrir a fonte");
        button.addEventListener("click", () => openReference(entry.id, status));
        item.append(button);
      }
      list.append(item);
    });
  };

  const loadReference = async () => {
    const status = byId("reference-status");
    setText(status, text("Lendo as referências…"));
    const [reply, start] = await Promise.all([velqora.call("adjustment_reference"), velqora.call("bootstrap")]);
    // Without an allowed source address in this build no opening can work: no button is shown.
    const canOpen = start.ok === true && start.data && start.data.reference_sources === true;
    if (!reply.ok || !reply.data || !Array.isArray(reply.data.settings)) {
      byId("reference-list").replaceChildren();
      setText(status, reply.error || NO_CONNECTION);
      return;
    }
    showReference(reply.data.settings, canOpen);
    setText(status, reply.data.settings.length ? "" : text("Nenhuma referência nesta instalação."));
  };
