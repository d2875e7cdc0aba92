#pragma once
// A text report saved by LatencyMon, read for the drivers with the highest DPC and ISR routine
// execution times, set against the engineering references of 100 µs (DPC) and 25 µs (ISR). No
// latency is measured here and nothing changes on the strength of a report: it may be old or come
// from another machine. The report is a file the user picks, or one found by a bounded search of
// the user's usual folders.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::latency_report {

inline constexpr std::size_t MAX_SIZE = 1048576;  // bytes
inline constexpr std::size_t MAX_LINES = 12000;
inline constexpr std::size_t MAX_DRIVER_NAME = 128;  // characters before ".sys"
inline constexpr double DPC_REFERENCE_US = 100.0;
inline constexpr double ISR_REFERENCE_US = 25.0;

// What discovery searches at most.
inline constexpr std::size_t MAX_FOLDERS = 4;
inline constexpr std::size_t MAX_ENTRIES = 300;  // per listing
inline constexpr std::size_t MAX_TRIED = 12;
inline constexpr double SEARCH_SECONDS = 2.0;

inline constexpr std::string_view SUBFOLDER = "LatencyMon";

inline constexpr std::string_view TOO_LARGE = "Relatório muito grande; selecione um TXT do LatencyMon de até 1 MB.";
inline constexpr std::string_view BAD_ENCODING =
    "Codificação não reconhecida. Exporte um relatório TXT em inglês, UTF-8 ou UTF-16.";
inline constexpr std::string_view NOT_RECOGNIZED = "Relatório LatencyMon não reconhecido.";
inline constexpr std::string_view SEVERAL_RESULTS = "Há múltiplos resultados no relatório. Exporte uma única medição.";
inline constexpr std::string_view NO_SUMMARY =
    "Resumo DPC/ISR não reconhecido. Exporte o relatório de texto em inglês; nenhuma conclusão foi criada.";

inline constexpr std::string_view IMPORTED_SOURCE = "Relatório LatencyMon importado";
inline constexpr std::string_view IMPORTED_MESSAGE =
    "Referência de engenharia Microsoft: DPC 100 µs / ISR 25 µs; não são limites universais de travamento nem metas "
    "de FPS. São os maiores tempos de execução DPC/ISR registrados nesse teste, não prova da causa de travadas nem "
    "medição de input lag. Não alteramos drivers, MSI ou IRQ. O relatório pode ser de outra máquina ou estar "
    "desatualizado.";
inline constexpr std::string_view SAVED_SOURCE = "Relatório salvo do LatencyMon";
inline constexpr std::string_view SAVED_MESSAGE =
    "Relatório salvo encontrado. Pode estar antigo ou ser de outro PC; os drivers listados são pistas, não a causa "
    "confirmada das travadas.";
inline constexpr std::string_view NOT_FOUND_MESSAGE =
    "Nenhum relatório encontrado nas pastas usuais. Nenhuma medição de latência foi realizada.";

// {drivers, source, message} of the report's bytes. Each driver row has `kind` ("DPC", then
// "ISR") and `driver`, and `highest_execution_us`, `reference_us` and `above_reference` only when
// the report holds exactly one valid time line of that kind. Refuses with AdjustmentError and one
// of the sentences above. The lines are read by a matcher that moves forward only, so a long line
// costs its length and no more.
Json parse(std::string_view bytes);

// The home folder, then Documents, Desktop and Downloads as Windows knows them (a folder that
// cannot be resolved is left out).
std::vector<std::string> default_folders(platform::FileSystem& fs);

// The newest saved report that parses, searched in `folders` (default: default_folders) and their
// "LatencyMon" subfolders: {found, drivers, source, message, saved_at, file_name}, or {found
// false, drivers [], message}. Never fails outward.
Json discover(platform::Platform& platform, const std::optional<std::vector<std::string>>& folders = std::nullopt);

}  // namespace velqora::services::latency_report
