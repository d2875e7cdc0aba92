/*
 * Offers four machine-wide registry experiments and decides when each may be applied or put back.
 * One table supplies the paths, targets and accepted values used by reading, analysis and the
 * script builder, so these cannot disagree. review() runs DxDiag and keeps its adapters and the
 * symptom answer in a single process-wide slot; support() demands that slot while it is recent
 * before it lets a target be applied. A write reads the value, builds a compare-and-set script,
 * checks support, launches the elevated helper and reads the value back. Refusals are thrown as
 * AdjustmentError, which analyze() turns into row messages.
 */
#include "velqora/services/tuning/gaming_registry.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <regex>
#include <stdexcept>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/base/xml.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/shell/program_data.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/machine_policies.hpp"
#include "velqora/services/tuning/privacy_controls.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::gaming_registry {

namespace {

constexpr const char* NOT_WINDOWS = "Disponível somente no Windows.";
constexpr const char* UNKNOWN_TYPE = "Tipo de Registro desconhecido; preservado.";
constexpr const char* READ_UNCONFIRMED = "Leitura do Registro não confirmada.";
constexpr const char* NOT_ALLOWED = "Controle não permitido.";
constexpr const char* CUSTOM_VALUE = "Valor personalizado ou desconhecido; preservado.";
constexpr const char* REPORT_INVALID = "Relatório gráfico inválido.";
constexpr const char* ENTITIES = "Entidades XML não permitidas.";
constexpr const char* REPORT_UNRECOGNISED = "Relatório gráfico não reconhecido.";
constexpr const char* ADAPTERS_UNCONFIRMED = "Adaptadores não confirmados.";
constexpr const char* SYMPTOMS_INVALID = "Escolha de sintomas inválida.";
constexpr const char* CLIENT_UNMANAGED = "Windows cliente sem gestão corporativa não confirmado.";
constexpr const char* COMPATIBLE_UNMANAGED = "Windows compatível sem gestão corporativa não confirmado.";
constexpr const char* REVIEW_NEEDED = "Use Revisar testes avançados para confirmar suporte nesta análise.";
constexpr const char* FOREGROUND_UNKNOWN = "Modo de serviços em segundo plano não identificado; padrão preservado.";
constexpr const char* CATEGORY_UNCONFIRMED = "Categoria MMCSS Medium não confirmada; preservada.";
constexpr const char* PRIORITY_PRESERVED = "Prioridade ausente ou já superior; preservada.";
constexpr const char* HAGS_BUILD = "HAGS exige Windows 10 2004 ou posterior compatível.";
constexpr const char* HAGS_UNSUPPORTED = "Suporte Stable a HAGS não confirmado em todos os adaptadores; não será forçado.";
constexpr const char* HAGS_DRIVER = "HAGS já ativo no driver; preferência preservada.";
constexpr const char* MPO_CONTEXT = "Teste MPO exige Windows 11 e confirmação de sintomas de composição.";
constexpr const char* MPO_NVIDIA = "Configuração NVIDIA não confirmada; MPO preservado.";
constexpr const char* TRANSITION_REFUSED = "Transição não permitida.";
constexpr const char* TARGET_ONLY = "Somente aplicação do alvo ou restauração a partir dele.";
constexpr const char* HELPER_RUNNING = "Autorização anterior ainda em andamento.";
constexpr const char* HELPER_FAILED = "Teste não confirmado: autorização cancelada, conflito ou bloqueio do Windows.";
constexpr const char* READBACK_UNCONFIRMED = "Leitura após alteração não confirmou o valor; confira Restauração.";
constexpr const char* REVIEW_MESSAGE = "Revisão local concluída. Compare os testes compatíveis após reiniciar.";
constexpr const char* PENDING_MESSAGE = "Ajuste registrado; confira Restauração.";
constexpr const char* ALREADY_MESSAGE = "Já registrado; reinicie para conferir o efeito.";
constexpr const char* READY_MESSAGE = "Teste compatível. Original será salvo; reinicie e compare após aplicar.";

constexpr const char* CATEGORY = "Jogos · testes avançados";
constexpr const char* GAMES_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
constexpr const char* SCHEDULING_CATEGORY = "Scheduling Category";
constexpr std::int64_t HAGS_MIN_BUILD = 19041;
constexpr std::size_t MAX_REPORT_ELEMENTS = 100000;

const char* const LIMITS[] = {
    "GPU Priority do SystemProfile não é usado pelo Windows; categoria High não será aplicada a jogos.",
    "Reserva de VRAM pertence ao próprio aplicativo. Não há reserva externa de VRAM ou banda de memória para outro jogo.",
    "A manutenção automática do Windows usa períodos ociosos. Verificações de segurança e atualização não serão "
    "suspensas.",
    "Proteções térmicas, limites elétricos, tensão, VBS/HVCI e serviços críticos são preservados.",
};

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.gaming"); }

// Null comes first so that an absent value is accepted too: range(1, 8) gives null, 1, 2 and so on
// up to 8.
Json range(std::int64_t first, std::int64_t last) {
    Json out = Json::array({nullptr});
    for (std::int64_t v = first; v <= last; ++v) out.push_back(v);
    return out;
}

struct Row {
    Field field;
    const char* title;
    const char* description;
};

// In each row the number after the value name is the target and the array lists what may be read
// or written. The target must itself be in that array, or script_for would refuse to apply it. A
// value outside it, such as 26 for foreground_scheduling, is treated as custom and left alone.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {{"foreground_scheduling", "SYSTEM\\CurrentControlSet\\Control\\PriorityControl", "Win32PrioritySeparation", 38,
          Json::array({nullptr, 2, 24, 38})},
         "Favorecer programas em primeiro plano",
         "Troca somente o modo reconhecido de serviços em segundo plano pelo modo Programas (0x26). Preserva padrão e "
         "valores personalizados. Compare também áudio e transmissão."},
        {{"game_mmcss_priority", GAMES_KEY, "Priority", 6, range(1, 8)},
         "Revisar prioridade MMCSS de jogos",
         "Prioridade 6 somente com categoria Medium existente. Afeta apenas threads que o jogo registrou em Games no "
         "MMCSS. Não altera GPU Priority, categoria High, áudio ou afinidade. Sem ganho garantido."},
        {{"hags_enable", "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers", "HwSchMode", 2,
          Json::array({nullptr, 1, 2})},
         "Testar agendamento de GPU por hardware · HAGS",
         "Teste experimental com suporte Stable confirmado pelo DxDiag. Solicita ativação no Registro; não força "
         "suporte. Reinicie e compare FPS, 1% low e estabilidade. Restaurar também exige reiniciar."},
        {{"mpo_disable", "SOFTWARE\\Microsoft\\Windows\\Dwm", "OverlayTestMode", 5, Json::array({nullptr, 0, 5})},
         "Testar MPO desligado para investigar falhas",
         "Teste para cintilação, tela preta ou travadas de composição em Windows 11 com NVIDIA confirmada. Pode "
         "aumentar consumo ou piorar desempenho. Não é melhoria universal; reinicie para aplicar ou restaurar."},
    };
    return table;
}

using jsonutil::integer_of;

// Null, or a whole number the row accepts.
bool accepted(const Field& row, const Json& value) {
    // Null stands for a value that does not exist, which each row accepts as an original state to
    // return to.
    if (value.is_null()) return true;
    const auto n = integer_of(value);
    return n && std::any_of(row.values.begin(), row.values.end(), [&](const Json& v) { return integer_of(v) == n; });
}

// Turns an unknown name into a refusal, so callers can use the reference without a check. It
// points into a static list and stays valid.
const Field& known(const std::string& name) {
    const Field* row = field(name);
    if (!row) throw AdjustmentError(NOT_ALLOWED);
    return *row;
}

// The one review.
struct Review {
    // Monotonic seconds, so changing the wall clock neither extends nor ends a review.
    double at = 0;
    bool symptoms = false;
    std::vector<Adapter> adapters;
};

std::recursive_mutex& review_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// Hands out the slot itself, so callers must hold review_lock() for as long as they use the
// reference.
std::optional<Review>& current_review() {
    static std::optional<Review> review;
    return review;
}

// The review while it counts (at most 300 s old on the platform's monotonic clock).
std::optional<Review> fresh_review(platform::Platform& platform) {
    // The copy is made under the lock, so support() can keep working on it while another thread
    // replaces or clears the slot.
    const std::lock_guard<std::recursive_mutex> guard(review_lock());
    const auto& review = current_review();
    // The comparison is strict: a review aged exactly REVIEW_SECONDS still counts.
    if (!review || platform.clock().monotonic() - review->at > REVIEW_SECONDS) return std::nullopt;
    return review;
}

bool unmanaged_client(const compatibility::WindowsContext& context) {
    return context.supported && context.managed == false;
}

// The element's direct children named `name`, as indexes into `elements`.
std::vector<std::size_t> children(const std::vector<xml::Element>& elements, std::size_t parent,
                                  std::string_view name) {
    std::vector<std::size_t> out;
    const std::size_t depth = elements[parent].depth + 1;
    // The elements lie flat in document order, and "end" is the index just past an element's
    // subtree. Jumping to it skips grandchildren: with a parent at 0 ending at 6 and children at 1
    // (end 4) and 4 (end 6), only 1 and 4 are visited.
    for (std::size_t i = parent + 1; i < elements[parent].end; i = elements[i].end) {
        if (elements[i].depth == depth && elements[i].name == name) out.push_back(i);
    }
    return out;
}

// Takes the first match. A missing element and an empty one both give an empty string, which
// parse_dxdiag turns into an empty name or "unknown" support.
std::string child_text(const std::vector<xml::Element>& elements, std::size_t parent, std::string_view name) {
    const auto found = children(elements, parent, name);
    return found.empty() ? std::string() : elements[found.front()].text;
}

// The text of a report: UTF-16 by its byte-order mark, else UTF-8 with an optional one.
std::optional<std::string> decode_report(std::string_view data) {
    if (data.size() >= 2) {
        // Plain char may be signed, in which case 0xFF would read as -1 and the comparison with
        // the mark would fail.
        const auto a = static_cast<unsigned char>(data[0]);
        const auto b = static_cast<unsigned char>(data[1]);
        if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) return platform::decode_utf16(data);
    }
    std::string text = text::strip_bom(data);
    // The conversion serves only as a validity test for UTF-8; its result is dropped and the text
    // is returned in its own encoding.
    if (!unicode::utf16_from_utf8(text)) return std::nullopt;
    return text;
}

// Clean-up must not cost the caller its adapters, so file system errors are logged instead of
// thrown. A missing item is not even logged, because DxDiag may have left no report.
void remove_quietly(platform::FileSystem& fs, const std::string& path, bool folder) {
    try {
        if (folder) {
            fs.remove_directory(path);
        } else {
            fs.remove_nofollow(path);
        }
    } catch (const platform::FsError& e) {
        if (e.code() != platform::FsErrc::not_found) log()->warn("Relatório gráfico não removido: {}", e.what());
    }
}

std::vector<Adapter> run_dxdiag(platform::Platform& platform, const std::string& report) {
    WriterTracking tracking(platform);
    // Waits for DxDiag to write its XML report to the given path. A non-zero exit code gives an
    // empty list, which later counts as "not confirmed" and not as "no adapters".
    const winutil::CommandResult result = winutil::run_command(
        platform, tracking, {winutil::system32_exe(platform, "dxdiag.exe"), "/whql:off", "/x", report},
        DXDIAG_TIMEOUT_SECONDS);
    if (result.exit_code != 0) {
        log()->info("DxDiag terminou com o código {}.", result.exit_code);
        return {};
    }
    auto& fs = platform.fs();
    // The path is checked again because another process has run since the folder was validated.
    storage::validate_chain(fs, report);
    const platform::FileStat st = fs.stat_nofollow(report);
    // The stat does not follow links, so a reparse point at the report's path is refused instead
    // of being read through.
    if (!st.exists || st.is_directory || st.is_reparse() || st.size > MAX_REPORT_BYTES) {
        log()->info("DxDiag não deixou um relatório utilizável.");
        return {};
    }
    // The cap is one byte above the limit, so a report that grew after the stat can arrive
    // oversized and be refused by parse_dxdiag, instead of passing as one of exactly the permitted
    // size.
    const std::string bytes = fs.read_file(report, MAX_REPORT_BYTES + 1);
    return parse_dxdiag(bytes);
}

// The compare-and-set body after the managed-machine prelude. The data literal holds the row's
// path and value name, the expected and target values and whether the MMCSS category is checked.
constexpr std::string_view BODY =
    "$key=$base.OpenSubKey([string]$request.path, $true)\n"
    "if ($null -eq $key) { exit 21 }\n"
    "$names = @($key.GetValueNames())\n"
    "$current = $null\n"
    "if ($names -contains [string]$request.value) {\n"
    "    if ($key.GetValueKind([string]$request.value) -ne [Microsoft.Win32.RegistryValueKind]::DWord) { exit 21 }\n"
    "    $current = [BitConverter]::ToUInt32([BitConverter]::GetBytes([int32]$key.GetValue([string]$request.value)), 0)\n"
    "}\n"
    "if ($request.category) {\n"
    "    if (-not ($names -contains 'Scheduling Category')) { exit 21 }\n"
    "    if ($key.GetValueKind('Scheduling Category') -ne [Microsoft.Win32.RegistryValueKind]::String) { exit 21 }\n"
    "    if (-not ([string]$key.GetValue('Scheduling Category') -ceq 'Medium')) { exit 21 }\n"
    "}\n"
    "$expected = $request.expected\n"
    "$target = $request.target\n"
    "if ($current -ne $expected) { exit 21 }\n"
    "if ($null -eq $target) {\n"
    "    $key.DeleteValue([string]$request.value, $false)\n"
    "} else {\n"
    "    $key.SetValue([string]$request.value, [BitConverter]::ToInt32([BitConverter]::GetBytes([uint32]$target), 0), "
    "[Microsoft.Win32.RegistryValueKind]::DWord)\n"
    "}\n"
    "$key.Dispose()\n"
    "$base.Dispose()\n"
    "exit 0\n"
    "} catch {\n"
    "    exit 20\n"
    "}\n";

// The two samples cover both branches of the body: 2 to 6 sets a value with the category check on,
// and 5 to null deletes a value with the check off.
const platform::ScriptRegistration COMPARE_AND_SET_REGISTRATION(SCRIPT_NAME, [] {
    return std::vector{script_for("game_mmcss_priority", Json(2), Json(6)), script_for("mpo_disable", Json(5), Json())};
});

}  // namespace

// Returns null when either the key or the value is missing. The two differ for a later write,
// since the helper opens an existing key and exits with 21 when there is none.
Json read_value(platform::Platform& platform, const std::string& path, const std::string& name, ValueKind kind) {
    if (!platform.system_info().is_windows()) throw AdjustmentError(NOT_WINDOWS);
    // The 64-bit view is named explicitly, because a 32-bit process would otherwise be redirected
    // to a different SOFTWARE branch.
    const platform::RegRead r = platform.registry().get(platform::Hive::hklm, platform::RegView::key64, path, name);
    switch (r.status) {
        case platform::RegStatus::ok: break;
        case platform::RegStatus::key_missing:
        case platform::RegStatus::value_missing: return Json();
        case platform::RegStatus::access_denied:
        // A failed read must not become null, which callers would take for a value that is absent.
        case platform::RegStatus::error: throw AdjustmentError(READ_UNCONFIRMED);
    }
    if (kind == ValueKind::dword && r.value.type == platform::RegType::dword) {
        // Kept unsigned, as in the helper script: 0xFFFFFFFF reads as 4294967295 and not as -1, so
        // both sides compare the same number.
        return Json(static_cast<std::uint32_t>(r.value.number));
    }
    // Only a plain string matches; an expandable one falls through to the unknown-type refusal.
    if (kind == ValueKind::string && r.value.type == platform::RegType::sz) return Json(r.value.text);
    throw AdjustmentError(UNKNOWN_TYPE);
}

const std::vector<Field>& FIELDS() {
    // Built once and never changed afterwards, which is what keeps the pointers returned by
    // field() valid.
    static const std::vector<Field> fields = [] {
        std::vector<Field> out;
        for (const Row& row : rows()) out.push_back(row.field);
        return out;
    }();
    return fields;
}

const Field* field(std::string_view name) {
    for (const Field& row : FIELDS()) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

const std::vector<Spec>& SPECS() {
    static const std::vector<Spec> specs = [] {
        std::vector<Spec> out;
        for (const Row& row : rows()) {
            out.push_back({row.field.name, Json{{"title", row.title},
                                                {"description", row.description},
                                                {"target", row.field.target},
                                                {"values", row.field.values},
                                                {"optional", true},
                                                {"experimental", true},
                                                {"manual_only", true},
                                                {"requires_admin", true},
                                                {"category", CATEGORY},
                                                {"recommended", false},
                                                {"restart_required", true}}});
        }
        return out;
    }();
    return specs;
}

Json to_json(const Adapter& adapter) {
    // An unreported state stays null, so it can be told apart from a driver that reports
    // scheduling as off.
    return Json{{"name", adapter.name},
                {"support", adapter.support},
                {"enabled", adapter.enabled ? Json(*adapter.enabled) : Json()}};
}

Json read(platform::Platform& platform, const std::string& name) {
    const Field& row = known(name);
    Json value = read_value(platform, row.path, row.value, ValueKind::dword);
    // Every path to a write passes through this check, so a value outside the row's list is never
    // replaced.
    if (!accepted(row, value)) throw AdjustmentError(CUSTOM_VALUE);
    return value;
}

std::vector<Adapter> parse_dxdiag(std::string_view data) {
    // The size limit comes before any decoding or parsing, so an oversized report costs no further
    // work.
    if (data.size() > MAX_REPORT_BYTES || xml::declares_document_type(data)) throw AdjustmentError(REPORT_INVALID);
    const std::optional<std::string> text = decode_report(data);
    // In UTF-16 each ASCII letter takes two bytes, so a search of the raw bytes can miss a
    // declaration; the decoded text is therefore checked as well.
    if (text && xml::declares_document_type(*text)) throw AdjustmentError(ENTITIES);
    std::vector<xml::Element> elements;
    try {
        // Undecodable text joins the parser's own failures, so both are logged and refused in the
        // same way.
        if (!text) throw xml::XmlError("not UTF-16 or UTF-8");
        xml::Limits limits;
        limits.max_elements = MAX_REPORT_ELEMENTS;
        elements = xml::parse(*text, limits);
    } catch (const xml::XmlError& e) {
        log()->info("Relatório DxDiag ilegível: {}", e.what());
        throw AdjustmentError(REPORT_UNRECOGNISED);
    }
    // The root must be element 0, because the device search below starts from that index.
    if (elements.empty() || elements.front().name != "DxDiag") throw AdjustmentError(REPORT_UNRECOGNISED);
    std::vector<std::size_t> devices;
    for (const std::size_t list : children(elements, 0, "DisplayDevices")) {
        for (const std::size_t device : children(elements, list, "DisplayDevice")) devices.push_back(device);
    }
    // Too many devices refuse the whole report instead of shortening the list: support() draws
    // conclusions about all adapters, which a partial list could not back.
    if (devices.empty() || devices.size() > MAX_ADAPTERS) throw AdjustmentError(ADAPTERS_UNCONFIRMED);

    // The whole text must match. "DriverSupportState:Stable Enabled:True" gives support "stable"
    // and enabled true; a text with anything before or after that pattern leaves support "unknown"
    // and enabled unset.
    static const std::regex SCHEDULING(R"(DriverSupportState:(Stable|AlwaysOn|AlwaysOff)\s+Enabled:(True|False))",
                                       std::regex::icase | std::regex::ECMAScript);
    std::vector<Adapter> out;
    for (const std::size_t device : devices) {
        Adapter adapter;
        // Trimming comes first so that padding does not use up the permitted length.
        adapter.name = text::cut_characters(text::trim_space(child_text(elements, device, "CardName")), MAX_CARD_NAME);
        adapter.support = "unknown";
        const std::string scheduling = text::trim_space(child_text(elements, device, "HardwareScheduling"));
        std::smatch m;
        if (std::regex_match(scheduling, m, SCHEDULING)) {
            // Folded because the pattern ignores case while support() compares with the exact text
            // "stable".
            adapter.support = text::fold_ascii(m[1].str());
            adapter.enabled = text::equal_fold_ascii(m[2].str(), "true");
        }
        out.push_back(std::move(adapter));
    }
    return out;
}

// Standard exceptions on the way end in an empty list, so a review can still complete. The HAGS
// and MPO tests refuse an empty list; the other two do not look at adapters.
std::vector<Adapter> dxdiag(platform::Platform& platform) {
    if (!platform.system_info().is_windows()) return {};
    auto& fs = platform.fs();
    std::string folder;
    try {
        // A fresh folder only SYSTEM and Administrators can write: nothing an unelevated account
        // planted can stand in for the report, nor turn its removal into another deletion.
        folder = platform::path::join(program_data::private_area(fs),
                                      FOLDER_PREFIX + platform.random().text(32, "0123456789abcdef"));
        fs.create_private_directory(folder);
    } catch (const std::exception& e) {
        log()->warn("Pasta do relatório gráfico indisponível: {}", e.what());
        // The folder was not obtained, so there is nothing to remove and the clean-up below is
        // skipped.
        return {};
    }
    const std::string report = platform::path::join(folder, REPORT_NAME);
    std::vector<Adapter> adapters;
    try {
        // Both checks come before DxDiag starts, so no report is written into a folder whose path
        // or permissions are not as expected.
        storage::validate_chain(fs, folder);
        if (!program_data::administrators_only(fs, folder)) {
            throw std::runtime_error("the report folder can be changed by other accounts");
        }
        adapters = run_dxdiag(platform, report);
    } catch (const std::exception& e) {
        // Refusals from parse_dxdiag also end here, so a malformed report is logged and looks to
        // callers like a missing one.
        log()->info("Relatório DxDiag indisponível: {}", e.what());
        adapters.clear();
    }
    // Reached after success and after a caught failure alike; the report goes before the folder
    // that holds it.
    remove_quietly(fs, report, false);
    remove_quietly(fs, folder, true);
    return adapters;
}

// The cheap checks come before the DxDiag run, and if one of them throws, the previous review
// stays in place.
Json review(platform::Platform& platform, const Json& symptoms, const Json& recall_delete) {
    if (!symptoms.is_boolean()) throw AdjustmentError(SYMPTOMS_INVALID);
    if (!unmanaged_client(compatibility::windows_context(platform))) throw AdjustmentError(CLIENT_UNMANAGED);
    privacy_controls::authorize_recall(platform, recall_delete);
    // Held through the DxDiag run: a second review waits its turn, and fresh_review() blocks until
    // the new result is stored instead of returning the old one.
    const std::lock_guard<std::recursive_mutex> guard(review_lock());
    std::vector<Adapter> adapters = dxdiag(platform);
    // The clock is read after DxDiag has finished, so its running time does not shorten the
    // review. An empty adapter list is stored too and replaces the earlier one.
    current_review() = Review{platform.clock().monotonic(), symptoms.get<bool>(), adapters};
    Json listed = Json::array();
    for (const Adapter& a : adapters) listed.push_back(to_json(a));
    Json limits = Json::array();
    for (const char* sentence : LIMITS) limits.push_back(sentence);
    return Json{{"adapters", listed}, {"limits", limits}, {"message", REVIEW_MESSAGE}};
}

// Returns normally when the step is permitted and throws the specific reason otherwise. Besides
// the name, only the applying path looks at the review, the current value and the row's own
// conditions.
void support(platform::Platform& platform, const std::string& name, bool applying, bool refresh) {
    const Field& row = known(name);
    const compatibility::WindowsContext context = compatibility::windows_context(platform);
    if (!unmanaged_client(context)) throw AdjustmentError(COMPATIBLE_UNMANAGED);
    // Leaving here means an expired or cleared review cannot block putting an original value back.
    if (!applying) return;
    const std::optional<Review> review = fresh_review(platform);
    if (!review) throw AdjustmentError(REVIEW_NEEDED);
    const Json value = read(platform, name);
    const auto n = integer_of(value);
    if (name == "foreground_scheduling") {
        // Narrower than what read() accepts: null and 2 are readable but refused here, so only 24
        // (0x18) can move to 38 (0x26), and 38 passes as already at the target.
        if (n != 24 && n != 38) throw AdjustmentError(FOREGROUND_UNKNOWN);
    } else if (name == "game_mmcss_priority") {
        // The match is exact and case-sensitive, and an absent category reads as null and fails
        // too. The helper script repeats this test just before it writes.
        if (read_value(platform, GAMES_KEY, SCHEDULING_CATEGORY, ValueKind::string) != Json("Medium")) {
            throw AdjustmentError(CATEGORY_UNCONFIRMED);
        }
        // With a target of 6, the values 1 to 6 pass, while null, 7 and 8 are refused, so the test
        // never lowers a priority or creates one.
        if (!n || *n > row.target) throw AdjustmentError(PRIORITY_PRESERVED);
    } else if (name == "hags_enable") {
        // An unknown build counts as 0 and is therefore refused.
        if (context.build.value_or(0) < HAGS_MIN_BUILD) throw AdjustmentError(HAGS_BUILD);
        // The refreshed list is used for this decision only; it neither updates the stored review
        // nor extends its age.
        const std::vector<Adapter> adapters = refresh ? dxdiag(platform) : review->adapters;
        // all_of is true for an empty list, hence the separate emptiness test. One adapter without
        // a name or with "unknown" support is enough to refuse.
        const bool stable = !adapters.empty() && std::all_of(adapters.begin(), adapters.end(), [](const Adapter& a) {
            return !a.name.empty() && a.support == "stable";
        });
        if (!stable) throw AdjustmentError(HAGS_UNSUPPORTED);
        const bool driver_on = std::all_of(adapters.begin(), adapters.end(),
                                           [](const Adapter& a) { return a.enabled == true; });
        // When every driver reports scheduling as on, null or 1 in the registry is preserved. A
        // value of 2 passes, so a preference already at the target is not reported as a conflict.
        if (driver_on && n != row.target) throw AdjustmentError(HAGS_DRIVER);
    } else if (name == "mpo_disable") {
        // This branch relies on the stored review even when a refresh is asked for, since the
        // symptom answer exists only there.
        if (context.family != "Windows 11" || !review->symptoms) throw AdjustmentError(MPO_CONTEXT);
        // Every adapter must match, so a machine that pairs an NVIDIA card with another maker's
        // graphics is refused.
        const bool nvidia = !review->adapters.empty() &&
                            std::all_of(review->adapters.begin(), review->adapters.end(), [](const Adapter& a) {
                                return text::fold_ascii(a.name).find("nvidia") != std::string::npos;
                            });
        if (!nvidia) throw AdjustmentError(MPO_NVIDIA);
    }
}

platform::ScriptRequest script_for(const std::string& name, const Json& expected, const Json& target) {
    const Field& row = known(name);
    if (!accepted(row, expected) || !accepted(row, target)) throw AdjustmentError(TRANSITION_REFUSED);
    // One end must be the target. For hags_enable, 1 to 2 and 2 to null pass, but null to 1 is
    // refused because it neither applies the test nor undoes it.
    if (integer_of(expected) != row.target && integer_of(target) != row.target) throw AdjustmentError(TARGET_ONLY);
    // Checked only when applying; a restore from 6 to 2 goes ahead even if the category has
    // changed since.
    const bool category = name == "game_mmcss_priority" && integer_of(target) == row.target;
    const Json data{{"path", row.path},
                    {"value", row.value},
                    {"expected", expected.is_null() ? Json() : Json(*integer_of(expected))},
                    {"target", target.is_null() ? Json() : Json(*integer_of(target))},
                    {"category", category}};
    // The body closes a try block and uses $base and $request, so it works only after the prelude.
    // It exits with 21 when the key, type, category or expected value does not match, with 20 on
    // an exception and with 0 when done. SetValue takes a signed integer, so the target's bits are
    // carried over instead of its number being converted.
    return platform::script_request(SCRIPT_NAME, machine_policies::managed_machine_prelude() + std::string(BODY), data);
}

void clear_review() {
    {
        // The inner scope releases the review lock before the privacy controls are cleared, so the
        // lock is not held during that call.
        const std::lock_guard<std::recursive_mutex> guard(review_lock());
        current_review().reset();
    }
    privacy_controls::clear();
}

// Gives one row per spec in table order. A refused test keeps its row and carries the reason, so
// it does not hide the others.
Json analyze(platform::Platform& platform, const std::vector<std::string>& pending) {
    Json out = Json::array();
    for (const Spec& spec : SPECS()) {
        Json row{{"id", spec.name}};
        for (const auto& [key, value] : spec.row.items()) row[key] = value;
        row["before"] = nullptr;
        // The pessimistic defaults are set first, so a refusal thrown at any later step leaves a
        // complete row that needs only its message.
        row["status"] = "unavailable";
        row["recommended"] = false;
        row["profile_allowed"] = false;
        row["message"] = "";
        // A pending test is not read or checked again; its "before" stays null.
        if (std::find(pending.begin(), pending.end(), spec.name) != pending.end()) {
            row["status"] = "pending";
            row["message"] = PENDING_MESSAGE;
        } else {
            try {
                // Support comes before the comparison, so a value already at its target is still
                // "unavailable" when the machine does not qualify.
                support(platform, spec.name);
                const Json value = read(platform, spec.name);
                row["before"] = value;
                const bool already = value == spec.row["target"];
                row["status"] = already ? "already" : "ready";
                row["message"] = already ? ALREADY_MESSAGE : READY_MESSAGE;
            } catch (const AdjustmentError& e) {
                row["message"] = e.what();
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

// The launcher receives the tracking object by dereferencing the pointer, so owned_tracking_ must
// be initialised first; that order follows the members' declaration in the class, not this list.
Writer::Writer(platform::Platform& platform)
    : platform_(platform),
      owned_tracking_(std::make_unique<WriterTracking>(platform)),
      launcher_(platform, platform.elevated_scripts(), *owned_tracking_) {}

// Uses the caller's tracking and leaves owned_tracking_ empty.
Writer::Writer(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking)
    : platform_(platform), launcher_(platform, elevated, tracking) {}

void Writer::write(const std::string& name, const Json& target) {
    // Held from the first read to the read-back, so two writes through the same writer cannot
    // interleave.
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    const Field& row = known(name);
    const Json current = read(platform_, name);
    // Nothing to change means no support check and no elevation, even if the review has expired.
    if (current == target) return;
    // The transition is checked before the support check's report runs or anything starts.
    const platform::ScriptRequest request = script_for(name, current, target);
    // Applying the target checks everything again against a fresh report; restoring, only the
    // Windows context.
    support(platform_, name, integer_of(target) == row.target, /*refresh=*/true);
    std::uint32_t code = 0;
    {
        // Covers both the check and the launch, so no other user of this lock can start a helper
        // in between.
        const std::lock_guard<std::recursive_mutex> launch(launcher_.lock());
        if (launcher_.has_running_helper()) throw AdjustmentError(HELPER_RUNNING);
        code = launcher_._launch(winutil::powershell_exe(platform_), request);
    }
    // The user sees one message for all failures; only the log keeps the code that tells a
    // mismatch (21) from an exception (20).
    if (code != 0) {
        log()->warn("Auxiliar do teste {} terminou com o código {}.", name, code);
        throw AdjustmentError(HELPER_FAILED);
    }
    // A zero exit code is not taken as proof. After a deletion both sides are null and compare
    // equal; a value outside the row's list makes read() throw its own refusal instead.
    if (read(platform_, name) != target) throw AdjustmentError(READBACK_UNCONFIRMED);
}

}  // namespace velqora::services::gaming_registry
