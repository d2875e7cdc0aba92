#pragma once
// Radeon Super Resolution (RSR) of the AMD driver through ADLX, together with what RSR depends
// on: Radeon Boost and Radeon Image Sharpening per graphics processor, GPU scaling, scaling mode
// and integer scaling per display. The whole group is one snapshot, read, compared, written and
// verified together, so restoring RSR restores its dependencies too. Runs only inside the driver
// worker; the main process uses only `target` and `valid`.
//
// Snapshot: a list of 1 to 81 entries {"kind", "id", "value"} sorted by (kind, id).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/libraries.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/diagnostics/driver_backend.hpp"

namespace velqora::services::amd_settings {

inline constexpr const char* LIBRARY = "amdadlx64.dll";
inline constexpr std::size_t MAX_LIST = 16;
inline constexpr std::size_t MAX_ENTRIES = 81;  // 1 + 2 x 16 + 3 x 16
inline constexpr std::size_t MAX_DRIVER_STORE_MATCHES = 100;
// The result code of an optional feature that this configuration does not support.
inline constexpr std::int32_t NOT_SUPPORTED = 12;

inline constexpr const char* NEEDS_WINDOWS_X64 = "AMD ADLX exige Windows x64 e Radeon Software compatível.";
inline constexpr const char* LIBRARY_NOT_FOUND = "ADLX não encontrado no driver AMD instalado.";
inline constexpr const char* LIBRARY_NOT_LOADED = "Não foi possível carregar o ADLX instalado.";
inline constexpr const char* NO_SYSTEM =
    "AMD · inicialização: driver não retornou uma interface ADLX válida. Nenhuma configuração alterada.";
inline constexpr const char* NO_INTERFACE = "AMD não retornou a interface solicitada.";
inline constexpr const char* INTERFACE_MISSING = "Interface ADLX ausente.";
inline constexpr const char* METHOD_MISSING = "Método ADLX ausente.";
inline constexpr const char* LIST_OUT_OF_BOUNDS = "Lista ADLX fora do limite.";
inline constexpr const char* RSR_UNSUPPORTED = "Radeon Super Resolution não é suportado nesta configuração.";
inline constexpr const char* INVALID_KEY = "Ajuste AMD inválido.";
inline constexpr const char* INVALID_SNAPSHOT = "Configuração AMD inválida.";
inline constexpr const char* CHANGED = "Configurações AMD mudaram; valores externos preservados.";
inline constexpr const char* DEVICE_CHANGED = "Dispositivo AMD mudou; confira Restauração.";
inline constexpr const char* NOT_CONFIRMED = "Driver AMD não confirmou todos os valores; originais registrados.";

// "AMD · <stage>: <reason> (ADLX <code>). Nenhuma confirmação de otimização."
std::string result_sentence(const std::string& stage, std::int32_t code);

// Whether `data` is a snapshot of this group.
bool valid(const Json& data);
// A copy of before with rsr and gpu_scaling true, a scaling mode of 2 (centred) as 0 (preserve
// aspect ratio), boost, sharpening and integer_scaling false. No library is loaded for it.
Json target(const std::string& key, const Json& before);

// amdadlx64.dll in System32, else the newest of at most 100 copies in the DriverStore
// (u*.inf_amd64_*\B*\amdadlx64.dll; among equal times the first in path order). Fails with
// LIBRARY_NOT_FOUND.
std::string locate_library(platform::Platform& platform, const std::string& system32);

class AMD final : public driver_backend::Provider {
public:
    // `library`: the library's full path; by default the one locate_library finds. Nothing is
    // loaded before the first call.
    explicit AMD(platform::Platform& platform, std::optional<std::string> library = std::nullopt);
    ~AMD() override;

    Json read(const std::string& key) override;
    void write(const std::string& key, const Json& expected, const Json& target) override;

    struct Handle {
        void* feature = nullptr;
        int setter = 0;
    };
    using Handles = std::map<std::pair<std::string, std::int32_t>, Handle>;

private:
    class Session;
    Json state(Session& session, Handles& handles);

    platform::Platform& platform_;
    std::optional<std::string> library_path_;
};

}  // namespace velqora::services::amd_settings
