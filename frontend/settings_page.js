  // ---- Ajustes: the preferences and the size of the installation ----
  // Each preference is saved by the program at once; the page shows what the program holds.

  const PREFERENCE_CHECKS = ["start_with_windows", "close_to_tray", "keep_adjustments", "reduce_motion", "light_theme"];

  // What the program holds, for the parts of the window that act on it (the close button).
  const preferenceState = { closeToTray: false };

  // Closing to the tray needs the notification area: the choice is offered only while it is ready.
  const showCloseToTray = (available) => {
    const box = byId("pref-close_to_tray");
    if (box) box.closest("label").hidden = !available;
    const note = byId("close-to-tray-note");
    if (note) note.hidden = !available;
  };

  // The theme and the motion apply to the whole window at once, and again from the payload after
  // a reload.
  const showPreferences = (preferences) => {
    const values = preferences && typeof preferences === "object" ? preferences : {};
    PREFERENCE_CHECKS.forEach((key) => {
      const box = byId("pref-" + key);
      if (box) box.checked = values[key] === 1;
    });
    preferenceState.closeToTray = values.close_to_tray === 1;
    const root = document.documentElement;
    root.classList.toggle("reduce-motion", values.reduce_motion === 1);
    root.classList.toggle("light-theme", values.light_theme === 1);
  };

  const changePreference = async (name, value, control) => {
    const status = byId("preferences-status");
    control.disabled = true;
    const reply = await velqora.call("preference", name, value);
    control.disabled = false;
    if (reply.ok) {
      showPreferences(reply.data);
      setText(status, text("Preferência salva."));
    } else {
      setText(status, reply.error || NO_CONNECTION);
      // Back to what the program holds.
      const again = await velqora.call("bootstrap");
      if (again.ok) showPreferences(again.data.preferences);
    }
  };

  const settingsPage = { sized: false };

  // The walk of the installation folder runs once, when the page is first shown.
  const loadSettingsPage = async () => {
    if (settingsPage.sized) return;
    settingsPage.sized = true;
    const target = byId("installation-size");
    setText(target, text("Medindo a instalação…"));
    const size = await velqora.call("installation");
    if (size.ok && size.data) {
      setText(
        target,
        asText(size.data.label) + ": " + formatBytes(size.data.bytes) + (size.data.partial === true ? text(" (parcial)") : "") + ".",
      );
    } else {
      settingsPage.sized = false;
      setText(target, size.error || NO_CONNECTION);
    }
  };

  const setupSettingsPage = () => {
    PREFERENCE_CHECKS.forEach((key) => {
      const box = byId("pref-" + key);
      if (box) box.addEventListener("change", () => changePreference(key, box.checked ? 1 : 0, box));
    });
  };
