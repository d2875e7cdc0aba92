#pragma once
// Four DWORD settings of the NVIDIA driver's global (base) profile through NVAPI's driver-settings
// functions: read, and a compare-and-swap write with save and read-back. Runs only inside the
// driver worker; the main process uses only the target table. Never touches clocks, voltages or
// application profiles.
//
// Snapshot: {"id": <setting id>, "value": <DWORD or null when not set>, "predefined": <bool>}.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/libraries.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/diagnostics/driver_backend.hpp"

namespace velqora::services::nvidia_settings {

inline constexpr const char* LIBRARY = "nvapi64.dll";
inline constexpr const char* QUERY_INTERFACE = "nvapi_QueryInterface";
inline constexpr const char* LOW_LATENCY_NAME = "Low Latency Mode";

inline constexpr std::uint32_t POWER_ID = 0x1057EB71;
inline constexpr std::uint32_t VSYNC_ID = 0x00A879CF;
inline constexpr std::uint32_t RENDER_QUEUE_ID = 0x007BA09E;
inline constexpr std::uint32_t VSYNC_FORCED_OFF = 0x08416747;

// NVAPI interface ids of the functions used.
namespace fn {
inline constexpr std::uint32_t initialize = 0x0150E828;
inline constexpr std::uint32_t create = 0x0694D52E;
inline constexpr std::uint32_t destroy = 0xDAD9CFF8;
inline constexpr std::uint32_t load = 0x375DBD6B;
inline constexpr std::uint32_t save = 0xFCBC7E14;
inline constexpr std::uint32_t base = 0xDA8466A0;
inline constexpr std::uint32_t get = 0x73BF8338;
inline constexpr std::uint32_t set = 0x577DD202;
inline constexpr std::uint32_t remove = 0xE4A26362;  // NvAPI_DRS_DeleteProfileSetting
inline constexpr std::uint32_t find_id = 0xCB7309CD;
}  // namespace fn

// The get function's status for a setting the profile does not hold.
inline constexpr std::int32_t SETTING_NOT_FOUND = -160;
inline constexpr std::uint32_t DWORD_TYPE = 0;

inline constexpr const char* NEEDS_WINDOWS_X64 = "NVAPI exige Windows x64 e driver NVIDIA instalado.";
inline constexpr const char* LIBRARY_MISSING = "Biblioteca NVAPI do driver NVIDIA não encontrada.";
inline constexpr const char* FUNCTION_MISSING = "O driver não oferece a função NVAPI necessária.";
inline constexpr const char* INVALID_KEY = "Ajuste NVIDIA inválido.";
inline constexpr const char* NOT_DWORD = "Configuração NVIDIA não é DWORD; preservada.";
inline constexpr const char* IDENTITY_MISMATCH = "Identidade da configuração NVIDIA inválida.";
inline constexpr const char* PROFILE_CHANGED = "Perfil NVIDIA mudou fora do Velqora; preservado.";
inline constexpr const char* NOT_CONFIRMED = "Configuração NVIDIA ainda não confirmada; confira Restauração.";
// "Driver NVIDIA não confirmou a operação NVAPI (<status>)."
std::string status_sentence(std::int32_t status);

// The records as NVAPI lays them out (4-byte packing); every one is zero-filled before use.
#pragma pack(push, 4)
struct Binary {
    std::uint32_t length;
    std::uint8_t data[4096];
};
union Value {
    std::uint32_t number;
    Binary binary;
    char16_t text[2048];
    std::uint64_t qword;
};
struct SettingRecord {
    std::uint32_t version;
    char16_t name[2048];
    std::uint32_t id;
    std::uint32_t type;
    std::uint32_t location;
    std::uint32_t predefined;
    std::uint32_t predefined_valid;
    Value default_value;
    Value current;
};
#pragma pack(pop)
static_assert(sizeof(SettingRecord) == 12320, "NVAPI's setting record is 12,320 bytes");
inline constexpr std::uint32_t SETTING_VERSION = static_cast<std::uint32_t>(sizeof(SettingRecord)) | 0x10000u;
static_assert(SETTING_VERSION == 0x00013020u, "NVAPI's setting record, version 1");

// The four keys and their target values.
bool known_key(const std::string& key);
// The value the key's setting is switched to; fails with INVALID_KEY for another key.
std::uint32_t target_value(const std::string& key);
// {"id": the id of before, "value": the key's target value, "predefined": false}.
Json target(const std::string& key, const Json& before);

class NVIDIA final : public driver_backend::Provider {
public:
    // `library`: the library's full path; by default nvapi64.dll in the system's System32. Nothing
    // is loaded before the first call.
    explicit NVIDIA(platform::Platform& platform, std::optional<std::string> library = std::nullopt);
    ~NVIDIA() override;

    // The setting id of a key; for low_latency asked of the driver by name each time.
    std::uint32_t setting_id(const std::string& key);
    Json read(const std::string& key) override;
    void write(const std::string& key, const Json& expected, const Json& target) override;

private:
    struct Session {
        void* session = nullptr;
        void* profile = nullptr;
    };
    void load();
    void* function(std::uint32_t id);
    template <class Body>
    auto in_session(Body&& body);
    Json read_in(const Session& session, const std::string& key);

    platform::Platform& platform_;
    std::optional<std::string> library_path_;
    std::unique_ptr<platform::Library> library_;
    void* query_ = nullptr;
};

}  // namespace velqora::services::nvidia_settings
