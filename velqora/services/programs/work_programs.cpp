#include "velqora/services/programs/work_programs.hpp"

#include "velqora/base/errors.hpp"

namespace velqora::services::work_programs {

Json available_program(const Json& id) {
    (void)id;  // no program is offered yet
    throw AdjustmentError(UNKNOWN_PROGRAM);
}

}  // namespace velqora::services::work_programs
