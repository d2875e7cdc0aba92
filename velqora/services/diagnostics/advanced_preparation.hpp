#pragma once
// The advanced preparation page's reads: an audit of the areas people tune by hand before
// playing (power, PCIe and USB, graphics drivers, network stack, disks, input devices,
// background apps), each with what is read and what is left to the dedicated pages or to the
// user; the reference documents the page can open; and the SHA-256 of an ISLC package the user
// picks, which is only read. Every query is read-only: nothing is applied, started or closed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/discovery/preparation_apps.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::advanced_preparation {

inline constexpr const char* NATIVE_SCRIPT = "advanced_preparation.native";
inline constexpr double NATIVE_SECONDS = 12.0;
inline constexpr std::size_t MAX_OUTPUT = 65536;  // characters
inline constexpr std::size_t MAX_ROWS = 32;       // per list
inline constexpr std::size_t MAX_FACT = 180;      // characters

inline constexpr std::uint64_t MAX_PACKAGE = 67108864;  // 64 MiB
inline constexpr std::size_t PACKAGE_BLOCK = 1048576;

inline constexpr std::string_view PACKAGE_REFUSED = "Selecione um pacote ZIP/EXE de até 64 MB.";
inline constexpr std::string_view PACKAGE_GREW = "O arquivo excedeu o limite durante a leitura.";
inline constexpr std::string_view PACKAGE_CHANGED = "O arquivo mudou durante a verificação.";
inline constexpr std::string_view PACKAGE_MESSAGE =
    "SHA-256 calculado. Compare com referência oficial confiável; esse hash isolado não confirma que o pacote é "
    "oficial. Arquivo não executado.";
inline constexpr std::string_view AUDIT_MESSAGE =
    "Leitura concluída. Nenhum ajuste foi aplicado e nenhum aplicativo foi iniciado.";

// Key → address of the public document the page opens in the user's browser.
const std::vector<std::pair<std::string_view, std::string_view>>& sources();

// The native reading: TCP settings, RSS, the adapters' power and interrupt properties, the
// physical disks, the input devices (each list at most 32 rows) and whether the user is an
// administrator.
platform::ScriptRequest native_request();

// {tcp, rss, advanced, disks, input, admin} as read: each key whose value is a list, cut to 32
// rows, and `admin` when it is a boolean; an empty object off Windows and on any failure.
Json read_native(platform::Platform& platform, WriterTracking& tracking);

// What the audit reads, each already taken: the native reading, the app listing (null when the
// process enumeration failed) and the physical memory total.
struct Readings {
    Json native = Json::object();
    Json apps;
    std::optional<std::uint64_t> memory_total;
};

// {sections, facts, apps, work_apps, partial, admin, message} of the readings, with the static
// record of the inventory (or null) and the work-program states (or null).
Json audit_of(const Readings& readings, const Json& static_record, const Json& work_apps);

// Reads the native values, the app listing and the memory total, then audit_of.
Json audit(platform::Platform& platform, WriterTracking& tracking, const Json& static_record, const Json& work_apps,
           const preparation_apps::Sources& app_sources = {});

// {sha256, bytes, authenticity_verified false, executed false, message} of a ZIP or EXE package
// of 1 byte to 64 MiB, streamed in 1 MiB blocks. Refuses with AdjustmentError: a path through a
// link (validate_chain), another kind or size (PACKAGE_REFUSED, before anything is read), more
// bytes than the limit while reading (PACKAGE_GREW), and a size, time or byte count that changed
// (PACKAGE_CHANGED). The file is only ever opened for reading.
Json inspect_package(platform::FileSystem& fs, const std::string& path);

}  // namespace velqora::services::advanced_preparation
