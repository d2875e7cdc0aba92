  // ---- Atalhos do Windows: Windows' own settings pages and panels, opened by their fixed names ----

  const setupShortcutsPage = () => {
    const status = byId("shortcuts-status");
    document.querySelectorAll("[data-destination]").forEach((button) => {
      button.addEventListener("click", async () => {
        const reply = await velqora.call("open_windows", button.dataset.destination);
        setText(status, reply.ok ? text("Aberto no Windows: ") + button.textContent.trim() + "." : reply.error || NO_CONNECTION);
      });
    });
  };
