#pragma once
// The work-program catalogue: the programs (editors, creative tools, streaming tools) whose
// preparation the analysis can offer. None is offered yet; every id is unknown.
#include "velqora/base/jsonutil.hpp"

namespace velqora::services::work_programs {

inline constexpr const char* UNKNOWN_PROGRAM = "Programa de trabalho não reconhecido.";

// The catalogue entry of an offered work program; AdjustmentError UNKNOWN_PROGRAM for any id
// that is not one (every id, while the catalogue holds none).
Json available_program(const Json& id);

}  // namespace velqora::services::work_programs
