#pragma once
// For each lettered volume: whether it lies on a hard disk, a solid-state disk or persistent
// memory, as far as Windows confirms it. A volume gets a media type only when its letter leads to
// exactly one partition on exactly one disk whose unique identity and size match exactly one
// physical disk; RAID sets, virtual disks and uncertain mappings stay unconfirmed. The result
// concerns loading and file access only, never frame rates.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::storage_inventory {

inline constexpr const char* STORAGE_SCRIPT = "storage_inventory.query";

// What the query reads at most, and what normalize keeps.
inline constexpr std::size_t MAX_DISKS = 32;
inline constexpr std::size_t MAX_PHYSICAL = 32;
inline constexpr std::size_t MAX_PARTITIONS = 64;
inline constexpr std::size_t MAX_LIST = 64;
inline constexpr std::size_t MAX_ERRORS = 8;
inline constexpr std::size_t MAX_OUTPUT = 65536;  // characters
inline constexpr std::size_t MAX_UNIQUE_ID = 512;
inline constexpr std::size_t MAX_DISK_NAME = 160;
inline constexpr std::uint64_t MAX_NUMBER = 1152921504606846976ull;  // 2^60

inline constexpr std::string_view SOURCE = "Windows Storage";
inline constexpr std::string_view NOTE =
    "SSD/HDD orienta carregamento e acesso a arquivos; não mede FPS. RAID, discos virtuais e associações incertas "
    "ficam sem tipo confirmado.";
inline constexpr std::string_view UNCONFIRMED_LABEL = "Tipo não confirmado";
inline constexpr std::string_view UNCONFIRMED_REASON = "Associação física incompleta ou ambígua.";
inline constexpr std::string_view CONFIRMED_REASON =
    "Tipo físico informado pelo Windows; identidade e tamanho correspondem ao disco do volume.";
inline constexpr std::string_view SUMMARY_NOTE =
    "Armazenamento identificado separadamente; SSD/HDD não altera sozinho a classe gráfica ou prevê FPS.";

// The query: Get-Disk, Get-PhysicalDisk and the lettered partitions of Get-Partition as one JSON
// object {disks, physical, partitions, errors}, each list wrapped so that one element stays a list.
platform::ScriptRequest query_request();

// The inventory of the query's decoded result (any value): {volumes, complete, errors, source,
// read_only, note}.
Json normalize(const Json& query);

// Runs the query and normalises it; an input whose only error is "windows_only" off Windows and
// "query_failed" when the query fails. Never fails outward.
Json collect(platform::Platform& platform, WriterTracking& tracking);

// {tier, confirmed_volumes, complete, note} of an inventory (any value).
Json profile_summary(const Json& inventory);

}  // namespace velqora::services::storage_inventory
