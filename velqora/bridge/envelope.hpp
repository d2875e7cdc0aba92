#pragma once
// The reply envelope: the one form in which every request of the page answers.
#include <string_view>

#include "velqora/base/jsonutil.hpp"

namespace velqora::envelope {

inline constexpr std::string_view GENERIC_FAILURE =
    "Não foi possível confirmar a operação. Confira os logs; se aplicou um ajuste, consulte Restauração.";
inline constexpr std::string_view BUSY = "Aguarde a operação atual terminar.";
inline constexpr std::string_view EXIT_RESTORATION_BUSY = "Aguarde a restauração de saída terminar.";
inline constexpr std::string_view CLOSING = "O aplicativo está fechando.";

// `ok` true, `data`.
Json success(Json data);
// A refused request (a UserError: AdjustmentError, RefusalError): the sentence unchanged.
Json refusal(std::string_view sentence);
// Any other failure (InternalError or any other exception); the cause is in the log only.
Json generic_failure();
// Another change holds the action lock.
Json busy();
// A waiting request while the exit restoration runs.
Json exit_restoration_busy();
// The bridge no longer accepts requests under the action lock.
Json closing();

bool is_ok(const Json& reply);
// The busy reply of a held action lock (not the exit-restoration one).
bool is_busy(const Json& reply);
bool is_exit_restoration_busy(const Json& reply);
bool is_closing(const Json& reply);

}  // namespace velqora::envelope
