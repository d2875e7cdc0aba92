  // ---- Jogos: the game-profile cards, the catalogue of games and the before-and-after video ----

  // The profile cards and the photo each one shows.
  const PROFILE_PHOTOS = { competitive: "profile-valorant", balanced: "profile-minecraft", story: "profile-gta" };

  const showProfiles = (profiles) => {
    const list = byId("game-profile-cards");
    if (!list) return;
    list.replaceChildren();
    (Array.isArray(profiles) ? profiles : []).forEach((profile) => {
      if (!profile || typeof profile !== "object") return;
      const item = document.createElement("li");
      item.className = "catalog-item profile-card";
      item.dataset.profile = asText(profile.id);
      const words = document.createElement("div");
      const name = document.createElement("div");
      name.className = "catalog-name";
      name.textContent = asText(profile.title);
      const about = document.createElement("div");
      about.className = "muted profile-about";
      about.textContent = asText(profile.description);
      words.append(name, about);
      item.append(words);
      list.append(item);
      const photo = PROFILE_PHOTOS[profile.id];
      if (!photo) return;
      velqora.call("ui_image", photo).then((reply) => {
        if (!reply.ok || typeof reply.data !== "string" || !reply.data.startsWith("data:image/")) return;
        const image = document.createElement("img");
        image.className = "photo";
        image.alt = "";
        image.src = reply.data;
        item.prepend(image);
      });
    });
  };

  // The card profiles and their labels; names and warnings come from the catalogue files and are
  // shown as text only.
  const CARD_PROFILES = {
    balanced: "Equilibrado",
    competitive: "Competitivo/FPS",
    story: "História/Mundo Aberto",
  };

  const loadCatalog = async () => {
    const list = byId("catalog-list");
    const status = byId("catalog-status");
    if (!list) return;
    const reply = await velqora.call("catalog");
    list.replaceChildren();
    if (!reply.ok) {
      setText(status, reply.error || NO_CONNECTION);
      return;
    }
    const games = Array.isArray(reply.data && reply.data.games) ? reply.data.games : [];
    games.forEach((game) => {
      const item = document.createElement("li");
      item.className = "catalog-item";
      const name = document.createElement("span");
      name.className = "catalog-name";
      name.textContent = String(game.name);
      const profile = document.createElement("span");
      profile.className = "catalog-profile";
      const guided = PROFILES.find((entry) => entry.id && entry.id === game.profile);
      profile.textContent = text(CARD_PROFILES[game.profile] || (guided ? guided.title : "Perfil guiado"));
      item.append(name, profile);
      list.append(item);
    });
    const warnings = Array.isArray(reply.data && reply.data.warnings) ? reply.data.warnings : [];
    setText(status, warnings.length ? warnings.join(" ") : games.length ? "" : text("Nenhum jogo no catálogo."));
  };

  const setupVideo = () => {
    const video = byId("compare-video");
    const status = byId("video-status");
    if (!video) return;
    const source = video.getAttribute("src") || "";
    const fallback = video.dataset.fallback || "";
    if (!source) {
      video.hidden = true;
      video.removeAttribute("src");
      setText(status, text("Vídeo de demonstração indisponível nesta instalação."));
      return;
    }
    video.addEventListener("error", () => {
      if (fallback && video.getAttribute("src") !== fallback) {
        video.setAttribute("src", fallback);
        return;
      }
      video.hidden = true;
      setText(status, text("Não foi possível reproduzir o vídeo de demonstração."));
    });
    window.addEventListener("velqora-video-ready", () => {
      window.velqoraVideoReady = true;
      window.velqoraVideoFailed = false;
    });
    window.addEventListener("velqora-video-error", () => {
      window.velqoraVideoFailed = true;
      if (!video.currentSrc) {
        video.hidden = true;
        setText(status, text("Vídeo de demonstração indisponível nesta instalação."));
      }
    });
  };

  // The full tutorial opens in the browser; without its address the button is not shown.
  const setupTutorial = () => {
    const button = byId("tutorial-button");
    if (!button) return;
    button.hidden = true;
    button.addEventListener("click", async () => {
      if (button.hidden || button.getAttribute("aria-disabled") === "true") return;
      const reply = await velqora.call("open_link", "tutorial");
      setText(byId("tutorial-status"), reply.ok ? text("Aberto no navegador.") : reply.error || NO_CONNECTION);
    });
  };

  const setupGamesPage = () => {
    setupVideo();
    setupTutorial();
  };
