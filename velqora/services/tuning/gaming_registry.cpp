#include "velqora/services/tuning/gaming_registry.hpp"

#include "velqora/base/errors.hpp"

namespace velqora::services::gaming_registry {

namespace {

constexpr const char* NOT_WINDOWS = "Disponível somente no Windows.";
constexpr const char* UNKNOWN_TYPE = "Tipo de Registro desconhecido; preservado.";
constexpr const char* READ_UNCONFIRMED = "Leitura do Registro não confirmada.";

}  // namespace

Json read_value(platform::Platform& platform, const std::string& path, const std::string& name, ValueKind kind) {
    if (!platform.system_info().is_windows()) throw AdjustmentError(NOT_WINDOWS);
    const platform::RegRead r = platform.registry().get(platform::Hive::hklm, platform::RegView::key64, path, name);
    switch (r.status) {
        case platform::RegStatus::ok: break;
        case platform::RegStatus::key_missing:
        case platform::RegStatus::value_missing: return Json();
        case platform::RegStatus::access_denied:
        case platform::RegStatus::error: throw AdjustmentError(READ_UNCONFIRMED);
    }
    if (kind == ValueKind::dword && r.value.type == platform::RegType::dword) {
        return Json(static_cast<std::uint32_t>(r.value.number));
    }
    if (kind == ValueKind::string && r.value.type == platform::RegType::sz) return Json(r.value.text);
    throw AdjustmentError(UNKNOWN_TYPE);
}

}  // namespace velqora::services::gaming_registry
