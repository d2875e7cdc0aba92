  // ---- Suporte: the support report, the logs folder and the publisher's channels ----
  // A link is offered only when this build has its address; the community counts are asked for
  // only when the community link exists, once the page is shown.

  const supportState = { links: [], counted: false };

  const showLinks = (links) => {
    supportState.links = Array.isArray(links) ? links.filter((name) => typeof name === "string") : [];
    document.querySelectorAll("[data-link]").forEach((button) => {
      button.hidden = !supportState.links.includes(button.dataset.link);
    });
    const card = byId("community-card");
    if (card) card.hidden = !["site", "review", "discord"].some((name) => supportState.links.includes(name));
    const tutorial = byId("tutorial-button");
    if (tutorial) tutorial.hidden = !supportState.links.includes("tutorial");
  };

  const loadSupportPage = async () => {
    if (supportState.counted || !supportState.links.includes("discord")) return;
    supportState.counted = true;
    const counts = byId("community-counts");
    const reply = await velqora.call("discord_stats");
    if (!reply.ok || !reply.data) {
      supportState.counted = false;
      return;
    }
    const data = reply.data;
    setText(
      counts,
      data.available === true
        ? text("Comunidade: ") + formatNumber(data.members, 0) + text(" membros, ") + formatNumber(data.online, 0) +
            text(" online.")
        : asText(data.message),
    );
    counts.hidden = false;
  };

  const makeReport = async () => {
    const status = byId("support-report-status");
    const area = byId("support-report-text");
    setText(status, text("Gerando o relatório…"));
    const reply = await velqora.call("report");
    if (reply.ok && typeof reply.data === "string") {
      area.value = reply.data;
      area.hidden = false;
      setText(status, text("Revise o texto antes de compartilhar."));
    } else {
      setText(status, reply.error || NO_CONNECTION);
    }
  };

  const setupSupportPage = () => {
    const report = byId("support-report-button");
    if (report) report.addEventListener("click", () => makeReport());
    const logs = byId("open-logs-button");
    if (logs) {
      logs.addEventListener("click", async () => {
        const reply = await velqora.call("open_logs");
        setText(byId("logs-status"), reply.ok ? text("Pasta de logs aberta no Windows.") : reply.error || NO_CONNECTION);
      });
    }
    document.querySelectorAll("[data-link]").forEach((button) => {
      button.addEventListener("click", async () => {
        const reply = await velqora.call("open_link", button.dataset.link);
        setText(byId("community-status"), reply.ok ? text("Aberto no navegador.") : reply.error || NO_CONNECTION);
      });
    });
  };
