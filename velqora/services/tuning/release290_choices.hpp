#pragma once
// Twenty-eight further Windows choices: fast startup, wallpaper quality, the Windows 11 taskbar
// and Start, Explorer, the desktop icons, notifications and sounds. Each is one value and joins
// the choice catalogue through its registry row constructor, after the catalogue's own rows.
#include "velqora/services/tuning/windows_choice_catalog.hpp"

namespace velqora::services::release290_choices {

inline constexpr const char* ENDING =
    " Escolha pessoal; não representa ganho de FPS. Aplicar e restaurar podem exigir sair da conta ou reabrir o "
    "componente.";

// Adds the rows, in their order, through `reg`.
void install(const windows_choice_catalog::Reg& reg);

}  // namespace velqora::services::release290_choices
