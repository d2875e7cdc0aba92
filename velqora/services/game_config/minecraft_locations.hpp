#pragma once
// The Minecraft Java game folders of this Windows user, within fixed bounds: the running client's
// folder, the official launcher's selected and configured installations, its default folder, and
// the instance folders of the official launcher and of SKlauncher. Read-only: it never reads an
// account, never creates options.txt and never guesses by modification time. The user's roaming
// application-data folder comes from the system's known folder, never from an environment an
// unelevated process may have set.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::minecraft_locations {

inline constexpr std::string_view LABEL_ACTIVE = "Minecraft aberto";
inline constexpr std::string_view LABEL_LAUNCHER = "Instalação do launcher oficial";
inline constexpr std::string_view LABEL_CONFIGURED = "Minecraft · instalação configurada";
inline constexpr std::string_view LABEL_DEFAULT = "Minecraft · pasta padrão";
inline constexpr std::string_view OFFICIAL_FOLDER = ".minecraft";

inline constexpr std::size_t MAX_INSTANCE_ENTRIES = 32;
inline constexpr double INSTANCE_SECONDS = 0.3;

inline constexpr std::string_view AMBIGUOUS =
    "Há mais de uma instalação do Minecraft. Use Localizar instalações e escolha a mesma pasta usada no launcher.";
inline constexpr std::string_view NO_USER_FOLDER =
    "Pasta do usuário indisponível. Selecione a pasta do Minecraft manualmente.";

struct Candidate {
    std::string folder;  // resolved
    std::string name;    // the label the user reads
    bool active = false; // the running client's folder
};

// The user's roaming application-data folder, or nothing when the system does not name one.
std::optional<std::string> roaming_folder(platform::Platform& platform);
// The official launcher's folder (.minecraft in the roaming folder), or nothing without one.
std::optional<std::string> official_folder(platform::Platform& platform);

// The candidate folders, first label of each folder kept; `active` is the running client's
// folder. Never fails.
std::vector<Candidate> candidates(platform::Platform& platform, const std::optional<std::string>& active = std::nullopt);
// The rows {folder, name, active} of candidates.
Json rows(const std::vector<Candidate>& found);

// The one discovered folder, or the official folder when none is; AdjustmentError when several
// are, or when the system names no roaming folder.
std::string default_folder(platform::Platform& platform);

}  // namespace velqora::services::minecraft_locations
