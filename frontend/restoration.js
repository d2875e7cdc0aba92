  // Restorations that had to wait until a program or game was closed: once the program retried
  // them it sends "velqora-restoration" with its message and the rows it restored. Every text is
  // set as text, never as markup: titles and messages come from the machine.
  const RESTORED_STATUSES = Object.freeze(["done", "already"]);

  // One result row of a restoration: its title, restored or to review, and its message.
  const restorationRow = (row) => {
    const entry = row && typeof row === "object" ? row : {};
    const restored = RESTORED_STATUSES.includes(entry.status);
    const item = document.createElement("li");
    item.className = "status " + (restored ? "status-ok" : "status-bad");
    const title = document.createElement("strong");
    title.textContent = typeof entry.title === "string" && entry.title ? entry.title : text("Ajuste registrado");
    const state = document.createElement("span");
    state.className = "restoration-state";
    state.textContent = restored ? text("Restaurado") : text("Requer revisão");
    item.append(title, state);
    if (typeof entry.message === "string" && entry.message) {
      const why = document.createElement("span");
      why.className = "muted";
      why.textContent = entry.message;
      item.append(why);
    }
    return item;
  };

  const showRestorationNotice = (detail) => {
    const notice = document.getElementById("restoration-notice");
    if (!notice) return;
    const data = detail && typeof detail === "object" ? detail : {};
    const rows = Array.isArray(data.restoration) ? data.restoration : [];
    const message = document.getElementById("restoration-notice-message");
    if (message) message.textContent = text(typeof data.message === "string" ? data.message : "");
    const list = document.getElementById("restoration-notice-rows");
    if (list) {
      list.replaceChildren();
      rows.forEach((row) => list.append(restorationRow(row)));
    }
    notice.hidden = false;
    const close = document.getElementById("restoration-notice-close");
    if (close) close.onclick = () => {
      notice.hidden = true;
    };
  };
