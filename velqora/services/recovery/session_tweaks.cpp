/*
 * Offers a catalogue of Windows settings as opt-in changes and journals the original value of a
 * setting before changing it, so that it can be put back. A key leads to its texts, to the backend
 * that handles it and, through `goal`, from a snapshot of the present state to the one wanted.
 * `analyze` turns live readings into offers, `apply` takes back the chosen `ready` ones, saves a
 * prepared record, writes, reads back and marks the record applied, and `restore` walks the
 * pending records from the newest. The journal methods work under one `lock_` and compare
 * snapshots with the same equality. Validation, target and record checks share the same tables, so
 * editing a row also affects records already on disk.
 */
#include "velqora/services/recovery/session_tweaks.hpp"

#include <algorithm>

#include "velqora/base/errors.hpp"
#include "velqora/base/ids.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/recovery/network_dns.hpp"
#include "velqora/services/recovery/nic_preferences.hpp"
#include "velqora/services/recovery/release290_power.hpp"
#include "velqora/services/recovery/session_backend.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"
#include "velqora/services/tuning/windows_choice_catalog.hpp"
#include "velqora/services/tuning/windows_choices.hpp"

namespace velqora::services::session_tweaks {

namespace {

// Thrown by `goal` when the snapshot does not fit the key; during an analysis it ends up as the
// message of an unavailable row.
constexpr const char* INVALID_TRANSITION = "Transição inválida.";

// REGISTRY rows, in table order.
std::vector<std::pair<std::string, RegistryRow>> registry_rows() {
    // A row holds the registry path, whether its values are text, and its fields as name, target
    // and accepted readings. An empty `Json()` among the accepted readings admits null. A reading
    // outside the list makes the snapshot invalid, so an unknown value is left alone: `TdrDelay`
    // accepts null, 2 and 10, and a present value of 5 is refused.
    const std::string profile = PROFILE;
    return {
        {"mmcss_responsiveness", {profile, false, {{"SystemResponsiveness", Json(10), {Json(), Json(10), Json(20)}}}}},
        {"mmcss_games", {profile + "\\Tasks\\Games", false, {{"Priority", Json(6), {Json(1), Json(2), Json(3), Json(4), Json(5), Json(6)}}}}},
        {"foreground", {"SYSTEM\\CurrentControlSet\\Control\\PriorityControl", false, {{"Win32PrioritySeparation", Json(38), {Json(2), Json(24), Json(38)}}}}},
        {"power_throttling", {"SYSTEM\\CurrentControlSet\\Control\\Power\\PowerThrottling", false, {{"PowerThrottlingOff", Json(1), {Json(), Json(0), Json(1)}}}}},
        {"activity_history", {"SOFTWARE\\Policies\\Microsoft\\Windows\\System", false, {{"EnableActivityFeed", Json(0), {Json(), Json(0), Json(1)}}, {"PublishUserActivities", Json(0), {Json(), Json(0), Json(1)}}, {"UploadUserActivities", Json(0), {Json(), Json(0), Json(1)}}}}},
        {"cortana", {"SOFTWARE\\Policies\\Microsoft\\Windows\\Windows Search", false, {{"AllowCortana", Json(0), {Json(), Json(0), Json(1)}}}}},
        {"prefetch", {"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters", false, {{"EnablePrefetcher", Json(0), {Json(), Json(0), Json(1), Json(2), Json(3)}}, {"EnableSuperfetch", Json(0), {Json(), Json(0), Json(1), Json(2), Json(3)}}}}},
        {"tdr", {"SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers", false, {{"TdrDelay", Json(10), {Json(), Json(2), Json(10)}}}}},
        {"mmcss_high", {profile + "\\Tasks\\Games", true, {{"Scheduling Category", Json("High"), {Json("Low"), Json("Medium"), Json("High")}}}}},
        {"kernel_resident", {"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", false, {{"DisablePagingExecutive", Json(1), {Json(), Json(0), Json(1)}}}}},
        {"global_timer_requests", {"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Kernel", false, {{"GlobalTimerResolutionRequests", Json(1), {Json(), Json(0), Json(1)}}}}},
    };
}

// POWER rows of the session itself, in table order (the release rows follow through install).
std::vector<std::pair<std::string, PowerRow>> power_rows() {
    // The two identifiers are followed by the target and the highest index accepted in a snapshot.
    // For `boost_aggressive` the target is 2 and readings from 0 to 6 are valid.
    return {
        {"pcie_power", {"501a4d13-42af-4429-9fd1-a8218c268e20", "ee12f906-d277-404b-b6da-e5fa1a576df5", 0, 2}},
        {"usb_suspend", {"2a737441-1930-4402-8d77-b2bebba308a3", "48e6b7a6-50f5-4782-a5d4-53bb8f07e226", 0, 1}},
        {"core_parking", {"54533251-82be-4824-96c1-47b60b740d00", "0cc5b647-c1df-4637-891a-dec35c318583", 100, 100}},
        {"cpu_minimum_100", {"54533251-82be-4824-96c1-47b60b740d00", "893dee8e-2bef-41e0-89c6-b55d0929964c", 100, 100}},
        {"boost_aggressive", {"54533251-82be-4824-96c1-47b60b740d00", "be337238-0d82-4146-a960-4f3749d470c7", 2, 6}},
    };
}

// The session's own rows: key, title, timing, description.
struct SessionText {
    // Bare key without the "session:" prefix; it has to match the key the backend tables use, or
    // `backend_of` answers `none` and the row can never be offered.
    const char* key;
    const char* title;
    // Null in the manual rows, which are built without a timing; the session rows need a text here
    // because the catalogue builds a `std::string` from it.
    const char* timing;
    const char* description;
};
// Texts alone: the values to write come from the registry and power tables above or from the
// backend that owns the key. Adding a row here without such an owner gives an entry whose `goal`
// throws.
constexpr SessionText SESSION_ROWS[] = {
    {"pcie_power", "Desativar economia de energia do PCIe", "Durante a sessão, se o hardware respeitar o plano",
     "Desliga Link State Power Management somente na tomada e no plano atual. Pode aumentar consumo e calor; não garante menor latência."},
    {"usb_suspend", "Desativar suspensão seletiva de USB", "Durante a sessão, conforme o driver USB",
     "Suspensão USB desligada somente na tomada. Pode ajudar a investigar desconexões; aumenta consumo e não é recomendação geral para reduzir input lag."},
    {"core_parking", "Manter todos os núcleos do processador disponíveis na tomada", "Durante a sessão, conforme o processador",
     "Desliga o estacionamento de núcleos, chamado Core Parking no Windows. Define mínimo de núcleos não estacionados em 100% na tomada. Pode aumentar calor, consumo e reduzir autonomia. Não altera limites térmicos."},
    {"mmcss_responsiveness", "MMCSS · reservar 10% para tarefas de baixa prioridade", "Ao abrir novamente o jogo ou componente",
     "Troca SystemResponsiveness de 20 para 10. Só afeta tarefas registradas no MMCSS; pode prejudicar áudio e tarefas de fundo. Não libera uma reserva fixa de CPU de todos os jogos."},
    {"mmcss_games", "MMCSS · prioridade 6 para tarefas Games", "Ao abrir novamente o jogo ou componente",
     "Ajusta somente Priority, com categoria Medium confirmada. O jogo precisa usar MMCSS. Não muda GPU Priority, que o Windows não utiliza."},
    {"foreground", "Favorecer a CPU do aplicativo em primeiro plano", "Ao abrir novamente o jogo ou componente",
     "Solicita o modo Programas (0x26), preservando valores desconhecidos. Não mede nem reduz uma fila de mouse/teclado; compare áudio e transmissão."},
    {"power_throttling", "Desativar Power Throttling do sistema", "Ao abrir novamente o jogo ou componente",
     "Desliga a política global de limitação de tarefas em segundo plano. Pode elevar consumo e calor, principalmente em notebooks. Não força clocks nem remove proteção térmica."},
    {"activity_history", "Desativar histórico de atividades", "Ao abrir novamente o jogo ou componente",
     "Desliga publicação e envio de atividades em versões compatíveis do Windows 10. Não apaga o histórico existente. É privacidade, sem ganho de FPS medido."},
    {"cortana", "Desativar Cortana clássica", "Ao abrir novamente o jogo ou componente",
     "Aplica AllowCortana=0 no Windows 10 compatível. Não remove o aplicativo; no Windows 11 esta integração não se aplica."},
    {"prefetch", "Desativar Prefetch / Superfetch em SSD", "Após reiniciar o PC",
     "Teste global para SSD confirmado. Pode piorar a abertura dos aplicativos; não apaga a pasta Prefetch. A pausa de SysMain é um controle separado."},
    {"tdr", "TdrDelay · testar 10 segundos", "Após reiniciar o PC",
     "Aumenta a espera por uma GPU sem responder. Pode prolongar travamentos; não corrige anti-cheat nem comprova estabilidade. É um teste de driver."},
    {"pagefile", "Paginação · gerenciamento automático do Windows", "Após reiniciar o PC",
     "Substitui limites manuais pelo dimensionamento do Windows. Pode usar mais disco e evita um limite arbitrariamente baixo. O tamanho anterior é registrado."},
    {"hibernation", "Desativar hibernação durante a preparação", "Durante a preparação; algumas funções exigem reiniciar",
     "Remove hiberfil.sys e afeta hibernação e Inicialização Rápida. A configuração é restaurada; o conteúdo antigo do arquivo não pode ser recuperado."},
    {"dynamic_tick", "Desativar Dynamic Tick · teste de boot", "Após reiniciar o PC",
     "Desliga o tick dinâmico no carregador atual do Windows. Pode aumentar consumo, causar falha de boot ou pedido de recuperação BitLocker. Não contorna Secure Boot ou BitLocker."},
    {"gpu_msi", "GPU · habilitar interrupções MSI", "Após reiniciar o PC",
     "Experimento somente com suporte MSI/MSI-X confirmado no dispositivo. Driver incompatível pode causar falha de vídeo; o estado original fica registrado."},
    {"gpu_interrupt_affinity", "GPU · interrupções nos dois últimos processadores lógicos", "Após reiniciar o PC",
     "Define uma máscara para o grupo 0 em PCs com 4 a 64 processadores lógicos. Pode piorar desempenho; não identifica os melhores núcleos e não altera a proteção térmica."},
    {"nagle", "Rede TCP · testar ACK imediato e TCPNoDelay", "Após reiniciar o PC e abrir novas conexões",
     "Grava TcpAckFrequency e TCPNoDelay na única interface ativa identificada. O efeito depende da pilha TCP; não muda sockets já abertos nem tráfego UDP e pode aumentar pacotes."},
    {"cpu_minimum_100", "CPU · mínimo de 100% na tomada", "Ao abrir novamente o jogo ou componente",
     "Define PROCTHROTTLEMIN=100 no plano atual, somente AC. Pode elevar consumo e calor mesmo em repouso, provocar limitação térmica e piorar FPS. Não força clock fixo nem desliga proteção térmica. Não combine com Permitir redução da CPU em repouso."},
    {"boost_aggressive", "CPU · aceleração agressiva na tomada", "Ao abrir novamente o jogo ou componente",
     "Modo de aceleração do processador chamado Boost Aggressive no Windows. Define PERFBOOSTMODE=2 no plano atual, somente AC. Pode aumentar temperatura, consumo e ruído, ou piorar estabilidade por aquecimento. Não é overclock e não garante maior clock. Não combine com outro modo de boost."},
    {"mmcss_high", "MMCSS Games · categoria High", "Após reiniciar o componente ou o PC",
     "Categoria projetada para tarefas de áudio profissional; afeta somente threads registradas em Games. Pode prejudicar resposta de outras tarefas/áudio. Com High, o Windows trata Priority como 2. Não combine com prioridade Games de categoria Medium."},
    {"kernel_resident", "Kernel residente · diagnóstico experimental", "Após reiniciar o PC",
     "Define DisablePagingExecutive=1. Aumenta memória residente; pode prejudicar PCs com pouca RAM. Não é recomendado como otimização geral de jogos, nem necessário para rastreamento no Windows moderno."},
    {"global_timer_requests", "Testar solicitações globais de timer · Windows 11", "Após reiniciar o PC",
     "Grava GlobalTimerResolutionRequests=1 como experimento. Sem contrato público de suporte da Microsoft para esta chave; releitura do Registro não comprova efeito no timer. Pode elevar consumo e despertares de CPU."},
    {"nic_interrupt_moderation", "NIC · desativar moderação de interrupções", "Após reiniciar o PC, também ao restaurar",
     "Somente na única interface PCI ativa com propriedade 0/1 exposta pelo driver. Pode aumentar uso de CPU e piorar desempenho sob carga. Grava sem reiniciar a placa, para não derrubar a conexão agora."},
    {"nic_eee", "NIC · desativar Energy Efficient Ethernet", "Após reiniciar o PC, também ao restaurar",
     "Somente na única interface PCI ativa com *EEE 0/1 exposto pelo driver. Aumenta consumo de energia e não garante menor ping. Não cria propriedades de fabricante. Grava sem reiniciar a placa."},
    {"nic_msi", "NIC PCI · testar interrupções MSI", "Após reiniciar o PC, também ao restaurar",
     "Exige NIC PCI, suporte MSI/MSI-X confirmado e MSISupported existente no driver. Driver incompatível pode perder a rede. O original permanece no backup; não força suporte ausente."},
};

// Rows whose change, and its restoration, complete only after a restart.
constexpr std::string_view RESTART_REQUIRED[] = {"prefetch", "tdr", "pagefile", "hibernation", "dynamic_tick", "gpu_msi", "gpu_interrupt_affinity", "nagle", "kernel_resident", "global_timer_requests", "nic_interrupt_moderation", "nic_eee", "nic_msi"};

// Guidance without a backend. These rows go into a table of their own, so `SPECS` does not find
// their keys and `apply` refuses them.
constexpr SessionText MANUAL_ROWS[] = {
    {"input_queue", "Reduzir fila de entrada de mouse e teclado", nullptr,
     "Não há controle universal verificado para a fila de outro jogo. Reduzir buffers de drivers pode perder eventos. Use entrada bruta e opções de latência do próprio jogo."},
    {"gamebar_presence", "Xbox Game Bar Presence e overlay", nullptr,
     "Desligar captura não remove o overlay nem o Presence Writer. Não há adaptador suportado para encerrar ou adulterar esses componentes nesta sessão."},
    {"startup_services", "Reduzir serviços de inicialização", nullptr,
     "Use Atalhos do Windows → Aplicativos de inicialização para revisar aplicativos individualmente. Nesta tela, serviços escolhidos só são pausados; seu tipo de inicialização é preservado."},
    {"performance_counters", "Desativar contadores de desempenho", nullptr,
     "Não implementado como otimização: pode quebrar diagnóstico, medição e monitoramento. Não há ganho confirmado que justifique desabilitar todos os provedores."},
};

// Ends in a space because the provider's title is appended to it.
constexpr const char* DNS_TITLE = "Usar DNS IPv4 ";
constexpr const char* DNS_DESCRIPTION =
    "Troca somente o DNS IPv4 do adaptador físico da rota ativa. Preserva IPv6, IP e gateway. Pode afetar resolução de nomes; não garante ping menor. O original é registrado para restauração.";
// Set for the DNS rows explicitly, since `spec` would otherwise fill in `DEFAULT_TIMING`.
constexpr const char* DNS_TIMING = "Após confirmação do Windows";
// The machine-experiment keys that are session experiments (the adapter's eighth key serves the
// companion programs).
constexpr std::string_view MACHINE_EXPERIMENT_KEYS[] = {"pagefile",  "hibernation", "dynamic_tick", "gpu_msi",
                                                        "gpu_interrupt_affinity", "nagle", "nic_msi"};

// Linear search, which is enough for these short fixed arrays; the elements must be comparable
// with a `string_view` by content, not by address.
template <class List>
bool listed(const List& list, std::string_view key) {
    return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

// Inverse of `key_of`: "tdr" becomes "session:tdr".
std::string session_id(std::string_view key) { return "session:" + std::string(key); }

// Exclusivity links of the session's own rows ("session:" ids are rows of this catalogue).
const std::pair<std::string_view, std::vector<std::string>> EXCLUSIVE[] = {
    {"mmcss_high", {"session:mmcss_games", "game_mmcss_priority"}},
    {"mmcss_games", {"session:mmcss_high"}},
    {"hibernation", {"session:fast_startup_off"}},
};

// The member order matters: the registry and power tables are filled by their initialisers, before
// the constructor body runs and hands the power table to the release rows for extension.
struct Catalogue {
    // Fixed after construction; `goal` and `valid_registry` both read the targets and accepted
    // readings from here.
    RegistryTable registry{registry_rows()};
    // Starts with the session's own rows and is extended by `release290_power::install`, so a
    // release key also resolves to the power backend.
    PowerTable power{power_rows()};
    // Keys that can be analysed, applied and recorded. A saved record whose key is gone from here
    // no longer passes `check_record`.
    SpecTable specs;
    // Guidance rows, kept apart so that no lookup made for applying can reach them.
    SpecTable manual;

    // Adds the rows in four groups: the session's own, the release power rows, the Windows choices
    // and the DNS providers. The manual rows are added last, to their own table.
    Catalogue() {
        for (const auto& row : SESSION_ROWS) {
            // The timing is passed as a `std::string` made from a C string, which must not be
            // null.
            Json r = spec(row.title, row.description, std::string(row.timing));
            if (listed(RESTART_REQUIRED, row.key)) r["restart_required"] = true;
            // Copies the exclusivity links into the row, where the checks read them. A link need
            // not name a row of this catalogue: `game_mmcss_priority` has no "session:" prefix, so
            // it counts when ids are compared but not when records are searched.
            for (const auto& [key, peers] : EXCLUSIVE) {
                if (key == row.key) r["exclusive_with"] = Json(peers);
            }
            specs.add(row.key, std::move(r));
        }
        // `spec` is handed over as a callback, so the release rows get the same members and the
        // same switched-off defaults as the rows built here.
        release290_power::install(power, specs, [](std::string title, std::string description,
                                                   std::optional<std::string> timing) {
            return spec(std::move(title), std::move(description), std::move(timing));
        });

        // The Windows choices, in their own catalogue's order.
        for (const auto& [key, row] : windows_choice_catalog::SPECS()) specs.add(key, row);

        // Every provider excludes all the others, because they compete for the same adapter
        // setting. With providers A, B and C, the row of A names B and C, and the list grows by
        // itself when a provider is added.
        for (const auto& provider : network_dns::PROVIDERS) {
            Json r = spec(DNS_TITLE + std::string(provider.title), DNS_DESCRIPTION, std::string(DNS_TIMING));
            // Keeps the row out of a general analysis; `analyze` includes it when the caller names
            // its key.
            r["network_only"] = true;
            Json peers = Json::array();
            for (const auto& other : network_dns::PROVIDERS) {
                if (other.key != provider.key) peers.push_back(session_id(other.key));
            }
            r["exclusive_with"] = std::move(peers);
            specs.add(std::string(provider.key), std::move(r));
        }

        for (const auto& row : MANUAL_ROWS) manual.add(row.key, spec(row.title, row.description));
    }
};

// Built on first use and then shared. A local static avoids depending on the initialisation order
// of the other catalogues it reads, and C++ guarantees a single construction even when threads
// race for it.
const Catalogue& catalogue() {
    static const Catalogue c;
    return c;
}

// Accepts exactly `plan` and `value`: a canonical UUID and an integer from 0 to the row's maximum.
// For `pcie_power`, whose maximum is 2, the values 0, 1 and 2 pass while 3, -1 and 1.0 fail.
bool valid_power(const PowerRow& row, const Json& value) {
    if (!value.is_object() || value.size() != 2 || !value.contains("plan") || !value.contains("value")) return false;
    const Json& plan = value["plan"];
    if (!plan.is_string() || !utils::is_canonical_uuid(plan.get_ref<const std::string&>())) return false;
    const Json& index = value["value"];
    if (!index.is_number_integer()) return false;
    // Json keeps signed and unsigned integers apart: a non-negative number parsed from a file is
    // unsigned, one built from an `int` is signed. Both forms have to be accepted, and a large
    // unsigned number is compared without being turned into a signed one.
    if (index.is_number_unsigned()) return index.get<std::uint64_t>() <= static_cast<std::uint64_t>(row.maximum);
    const auto v = index.get<std::int64_t>();
    return v >= 0 && v <= row.maximum;
}

// The values are matched to the row's fields by position, not by name, so reordering a row's
// fields changes the meaning of snapshots already saved. A missing or an extra value makes the
// whole snapshot invalid.
bool valid_registry(const RegistryRow& row, const Json& value) {
    if (!value.is_object() || value.size() != 1 || !value.contains("values")) return false;
    const Json& values = value["values"];
    if (!values.is_array() || values.size() != row.fields.size()) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Json& v = values[i];
        // Kinds are told apart exactly: 1.0 and true are no DWORD, a number is no text.
        const bool kind_ok = row.text ? v.is_string() : (v.is_null() || v.is_number_integer());
        // Has to come before the search below, because Json equality treats 1 and 1.0 as equal and
        // would let the wrong kind through.
        if (!kind_ok) return false;
        const auto& allowed = row.fields[i].allowed;
        // One unlisted value rejects the row as a whole, even when its other fields are known.
        if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) return false;
    }
    return true;
}

}  // namespace

// The four accessors return references into the one shared catalogue, so callers may keep pointers
// to its rows.
const RegistryTable& REGISTRY() { return catalogue().registry; }
const PowerTable& POWER() { return catalogue().power; }
const SpecTable& SPECS() { return catalogue().specs; }
const SpecTable& MANUAL() { return catalogue().manual; }

// The common shape of a row. It starts as optional, experimental, not recommended and switched
// off; callers add flags such as `restart_required` or `network_only` afterwards. Without a timing
// the row gets `DEFAULT_TIMING`.
Json spec(std::string title, std::string description, std::optional<std::string> timing) {
    return Json{{"title", std::move(title)},
                {"description", std::move(description)},
                {"timing", timing ? std::move(*timing) : std::string(DEFAULT_TIMING)},
                {"optional", true},
                {"recommended", false},
                {"experimental", true},
                {"default_enabled", false}};
}

bool machine_experiment_key(std::string_view key) { return listed(MACHINE_EXPERIMENT_KEYS, key); }

// The first owner that claims the key wins, so a key present in several tables goes to the
// earliest test. The result decides validation, target, comparison and restore rules together, and
// changing the order can move an existing key to rules its saved records do not fit.
Backend backend_of(std::string_view key) {
    if (network_dns::owns(key)) return Backend::dns;
    if (windows_choice_catalog::find(key)) return Backend::windows_choice;
    if (nic_preferences::owns(key)) return Backend::network_adapter;
    if (machine_experiment_key(key)) return Backend::machine_experiment;
    // Also true for the rows the release catalogue installed into the power table.
    if (POWER().contains(key)) return Backend::power;
    if (REGISTRY().contains(key)) return Backend::registry;
    return Backend::none;
}

// Called on live readings, on offers handed back by the caller and on saved records, so tightening
// a rule here can also invalidate history that is already stored.
bool valid_snapshot(std::string_view key, const Json& value) {
    switch (backend_of(key)) {
        case Backend::machine_experiment: return machine_experiments::valid(key, value);
        // The dereference holds because `backend_of` answers `power` when the table contains the
        // key, and `registry` in the same way on the next line.
        case Backend::power: return valid_power(*POWER().find(key), value);
        case Backend::registry: return valid_registry(*REGISTRY().find(key), value);
        case Backend::dns: return network_dns::valid(key, value);
        case Backend::network_adapter: return nic_preferences::valid(key, value);
        case Backend::windows_choice: return windows_choices::valid(key, value);
        case Backend::none: return false;
    }
    // Reached for an enumerator the switch does not name; such a backend accepts no snapshot.
    return false;
}

// Checks the snapshot first, so the branches below can read its members without testing them.
// `check_record` calls this again on saved originals, which requires the same `before` to keep
// giving the same target.
Json goal(std::string_view key, const Json& before) {
    if (!valid_snapshot(key, before)) throw AdjustmentError(INVALID_TRANSITION);
    switch (backend_of(key)) {
        case Backend::dns: return network_dns::goal(key, before);
        case Backend::windows_choice: return windows_choices::goal(key, before);
        case Backend::network_adapter: return nic_preferences::goal(key, before);
        case Backend::machine_experiment: return machine_experiments::goal(key, before);
        // The plan is carried over and the index alone is replaced: for `pcie_power`, plan P with
        // value 2 becomes plan P with value 0. The change therefore stays tied to the plan that
        // was read.
        case Backend::power: return Json{{"plan", before["plan"]}, {"value", POWER().find(key)->target}};
        case Backend::registry: {
            // The registry target does not depend on the present values, only on the table:
            // `activity_history` gives [0, 0, 0] whatever was read. The order follows the fields,
            // as `valid_registry` expects.
            Json values = Json::array();
            for (const auto& field : REGISTRY().find(key)->fields) values.push_back(field.target);
            return Json{{"values", std::move(values)}};
        }
        // `none` cannot get this far, since `valid_snapshot` has already refused it.
        default: throw AdjustmentError(INVALID_TRANSITION);
    }
}

}  // namespace velqora::services::session_tweaks

// =============================================================================================
// The journal

namespace velqora::services::session_tweaks {

namespace {

auto journal_log() { return logging::get("velqora.session"); }

constexpr const char* JOURNAL_INVALID = "Histórico da sessão inválido; preserve os originais.";
constexpr const char* JOURNAL_UNWRITABLE =
    "Histórico da sessão não pôde ser gravado; confira Restauração antes de tentar novamente.";
constexpr const char* JOURNAL_FULL =
    "Histórico da sessão sem espaço para outro original; restaure ajustes pendentes antes de aplicar este.";
// Shown in place of the system's own error text, which goes to the log.
constexpr const char* COMMUNICATION = "Erro de comunicação com o Windows; estado preservado.";

constexpr const char* BAD_SCOPE = "Escopo de análise inválido.";
constexpr const char* BAD_ONLY = "Seleção de análise inválida.";
constexpr const char* EXCLUSIVE_PENDING =
    "Outra opção exclusiva tem restauração pendente; restaure antes de preparar esta escolha.";
constexpr const char* FOREIGN_POLICY = "Política existente fora do Velqora; valor preservado.";
constexpr const char* PENDING_MESSAGE = "Confira Restauração antes de aplicar novamente.";
constexpr const char* ALREADY_MESSAGE = "Valor solicitado já configurado; preservado.";
constexpr const char* READY_MESSAGE = "Desligado por padrão. Aplicação e restauração podem pedir UAC.";
constexpr const char* MANUAL_MESSAGE = "Orientação; sem aplicação automática nesta sessão.";

constexpr const char* EXCLUSIVE_TOGETHER = "Escolha somente uma das opções mutuamente exclusivas antes de aplicar.";
constexpr const char* EXCLUSIVE_LIVE = "Restaure a opção exclusiva anterior antes de aplicar esta escolha.";
constexpr const char* BAD_CHOICE = "Escolha da sessão inválida.";
constexpr const char* HAS_ORIGINAL = "Ajuste já possui original registrado.";
constexpr const char* MOVED = "Valor ou plano mudou; analise novamente.";
constexpr const char* APPLY_UNCONFIRMED = "Aplicação não confirmada; original preservado em Restauração.";
constexpr const char* DONE_PREFIX = "Configuração salva e conferida. ";

constexpr const char* CHANGED_OUTSIDE = "Alterado fora do Velqora; valor atual preservado para revisão.";
constexpr const char* RESTORE_UNCONFIRMED = "Restauração ainda não confirmada.";
constexpr const char* RESTORED_AFTER_RESTART =
    "Estado original salvo e conferido. Se este ajuste entrou em vigor após um reinício, reinicie novamente para "
    "concluir a restauração.";
constexpr const char* RESTORED = "Estado original restaurado e conferido.";

constexpr std::string_view SESSION_PREFIX = "session:";
// `key_of` does not accept this prefix, so a manual row sent back as a choice is refused.
constexpr std::string_view MANUAL_PREFIX = "manual:";

// Target checks, record checks and live comparisons share this equality; a change to it moves all
// of them at once.
bool same(const Json& a, const Json& b) { return journal::same_value(a, b); }

// A missing member counts as false, so rows carry a flag just where it applies.
bool flag(const Json& row, const char* name) {
    const auto it = row.find(name);
    return it != row.end() && jsonutil::is_exactly_true(*it);
}

// Falls back to the key itself, so a result row has a title even when the catalogue gives none.
std::string title_of(std::string_view key) {
    const Json* row = SPECS().find(key);
    if (row && row->contains("title") && (*row)["title"].is_string()) return (*row)["title"].get<std::string>();
    return std::string(key);
}

// The key of a "session:" id, or nothing.
std::optional<std::string> key_of(const Json& id) {
    // Ids arrive from callers as free Json, so anything but text is answered with nothing instead
    // of an exception.
    if (!id.is_string()) return std::nullopt;
    const std::string& text = id.get_ref<const std::string&>();
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test: "session:tdr" yields "tdr", and "manual:input_queue" yields nothing.
    if (text.rfind(SESSION_PREFIX, 0) != 0) return std::nullopt;
    return text.substr(SESSION_PREFIX.size());
}

// Returns the ids as they are written in the row, including those of other catalogues; entries
// that are not text are passed over.
std::vector<std::string> exclusive_peers(const Json& row) {
    std::vector<std::string> out;
    const auto it = row.find("exclusive_with");
    if (it == row.end() || !it->is_array()) return out;
    for (const auto& peer : *it) {
        if (peer.is_string()) out.push_back(peer.get<std::string>());
    }
    return out;
}

// A record's invariants: a catalogue key, a text id, snapshots of that key, `after` the goal of
// `before` and different from it.
void check_record(const Json& record) {
    const auto key = record.find("key");
    const auto id = record.find("id");
    const auto before = record.find("before");
    const auto after = record.find("after");
    if (key == record.end() || !key->is_string() || id == record.end() || !id->is_string() ||
        before == record.end() || after == record.end()) {
        throw AdjustmentError(JOURNAL_INVALID);
    }
    const std::string& k = key->get_ref<const std::string&>();
    // The key must still be in the catalogue because `pending` and `restore_record` dereference
    // its row without a test.
    if (!SPECS().contains(k) || !valid_snapshot(k, *before) || !valid_snapshot(k, *after)) {
        throw AdjustmentError(JOURNAL_INVALID);
    }
    // The target is computed again from the current tables. If the target of `tdr` were changed
    // from 10 to another value, a stored record whose `after` is 10 would fail here, so changing a
    // target or removing a key needs a plan for existing history.
    if (!same(goal(k, *before), *after) || same(*before, *after)) throw AdjustmentError(JOURNAL_INVALID);
}

// The communication failures of the backend: Windows, file-system and registry errors and a
// helper that did not finish. Their text is for the log; the row gets COMMUNICATION.
bool os_failure(const std::exception_ptr& error) {
    // Rethrows the stored exception to sort it by type; `std::system_error` also covers
    // `std::filesystem::filesystem_error`.
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error&) {
        return true;
    } catch (const platform::FsError&) {
        return true;
    } catch (const machine_experiments::RegistryFailure&) {
        return true;
    } catch (const winutil::CommandTimeout&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The sentence of a failure the journal reports in a row; nothing for one it passes on.
std::optional<std::string> row_failure(const std::exception_ptr& error, std::string_view key) {
    // An `AdjustmentError` already carries a sentence meant for the user and is returned as it is.
    // Communication failures become one fixed sentence, and anything else yields nothing, upon
    // which the callers rethrow it and the whole operation ends.
    try {
        std::rethrow_exception(error);
    } catch (const AdjustmentError& e) {
        return std::string(e.what());
    } catch (...) {
    }
    if (!os_failure(error)) return std::nullopt;
    try {
        // Thrown a second time just to reach its text for the log.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        journal_log()->warn("Experimento {}: falha de comunicação com o Windows ({}).", key, e.what());
    }
    return std::string(COMMUNICATION);
}

// Turns 16 random bytes into 32 hexadecimal digits, high half first: the byte 0x3F becomes "3f".
// The id names one record, whereas the key may return in later records once an earlier one is
// restored.
std::string record_id(platform::Random& random) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : random.bytes(16)) {
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
    }
    return out;
}

// What a registry row's result shows of the change.
Json registry_diff(std::string_view key, const Json& before, const Json& after, const Json& readback) {
    // Builds parallel arrays: position i of the names, the originals, the applied values and the
    // readback concerns the same field. `apply` calls it after the snapshots were validated, so
    // the `values` members are present.
    Json fields = Json::array();
    for (const auto& field : REGISTRY().find(key)->fields) fields.push_back(field.name);
    return Json{{"fields", std::move(fields)},
                {"before", before.at("values")},
                {"applied", after.at("values")},
                {"readback", readback.at("values")}};
}

// Every value of `current` is the same field's original or target.
bool per_field_mix(const Json& current, const Json& before, const Json& after) {
    // Recognises a write that reached some fields and not others. With the original [null, 1, 1]
    // and the target [0, 0, 0], the state [0, 1, 1] passes, while [0, 1, null] does not, because
    // null is neither the original nor the target of the third field.
    const Json& values = current.at("values");
    const Json& original = before.at("values");
    const Json& target = after.at("values");
    if (values.size() != original.size() || values.size() != target.size()) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!same(values[i], original[i]) && !same(values[i], target[i])) return false;
    }
    return true;
}

// The peers of the selected ids that have a record to restore: a choice over them would move
// the state their record must find again.
void refuse_live_peers(const std::vector<std::string>& ids, const journal::Records& records) {
    // A record counts as live until it is restored, so a prepared one whose write was never
    // confirmed also blocks its peers.
    const auto live = [&](std::string_view key) {
        return std::any_of(records.begin(), records.end(),
                           [&](const journal::Record& r) { return r.pending() && r.at("key") == key; });
    };
    for (const auto& id : ids) {
        const auto key = key_of(Json(id));
        const Json* spec = key ? SPECS().find(*key) : nullptr;
        // Unknown ids are left for `apply`, which refuses them when their turn comes.
        if (!spec) continue;
        for (const auto& peer : exclusive_peers(*spec)) {
            // Peers without the "session:" prefix are passed over, as this journal holds no
            // records for them. The search goes from the selected row to the peers it names, so
            // both rows need the link if either may be applied first.
            const auto peer_key = key_of(Json(peer));
            if (peer_key && live(*peer_key)) throw AdjustmentError(EXCLUSIVE_LIVE);
        }
    }
}

}  // namespace

// Compares whole ids, so a peer from another catalogue is found as well when the caller includes
// it in the list. A link on one side suffices: `session:hibernation` names
// `session:fast_startup_off`, and choosing both is refused in whichever order they come.
void refuse_exclusive_together(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        const auto key = key_of(Json(id));
        const Json* spec = key ? SPECS().find(*key) : nullptr;
        if (!spec) continue;  // refused elsewhere, in its turn
        for (const auto& peer : exclusive_peers(*spec)) {
            // The first test keeps a row that names itself from excluding itself.
            if (peer != id && std::find(ids.begin(), ids.end(), peer) != ids.end()) {
                throw AdjustmentError(EXCLUSIVE_TOGETHER);
            }
        }
    }
}

const journal::Schema& journal_schema() {
    using journal::State;
    // Built once and shared by all journals of this kind; it holds no path or other state of a
    // single instance.
    static const journal::Schema schema = [] {
        journal::Schema j;
        j.name = "session";
        j.form = journal::Form::list;
        j.max_bytes = MAX_BYTES;
        j.max_records = MAX_RECORDS;
        // A record moves from prepared to applied to restored. Restored alone is finished, so a
        // prepared record still counts as something to restore.
        j.states = {State::prepared, State::applied, State::restored};
        j.finished = {State::restored};
        j.trim_to_fit = true;
        // At most one unrestored record per key, for otherwise two different originals would
        // compete for the same setting. `apply` checks the same rule earlier, with a message of
        // its own.
        j.pending_limit = journal::PendingLimit::one_per_key;
        j.pending_check = journal::PendingCheck::after_records;
        // Reads `key` as text without testing it, which relies on `check_record` having refused a
        // record without one first.
        j.pending_key = [](const Json& record) { return record.at("key").get<std::string>(); };
        j.check_record = check_record;
        // Filled by position: the first four slots share one sentence, and the last two are for a
        // failed save and for a full journal.
        j.sentences = {JOURNAL_INVALID, JOURNAL_INVALID, JOURNAL_INVALID, JOURNAL_INVALID, JOURNAL_UNWRITABLE,
                       JOURNAL_FULL};
        // The cause goes to the log, while the user gets the fixed sentence from the schema.
        j.log_unreadable = [](const std::string&, const std::exception& e) {
            journal_log()->error("O histórico da sessão não pôde ser lido: {}", e.what());
        };
        j.log_unwritable = [](const std::string&, const std::exception& e) {
            journal_log()->error("O histórico da sessão não foi gravado: {}", e.what());
        };
        return j;
    }();
    return schema;
}

// What a journal owns when its caller gives it no backend or no restart tracker.
struct SessionTweaks::Owned {
    // Handed by reference to the native backend and to `boot`, so it has to outlive both.
    std::unique_ptr<WriterTracking> tracking;
    // Declared after `tracking`, so it is destroyed before the object it was built on.
    std::unique_ptr<restart_tracker::BootIdentity> boot;
};

// The journal and the default backend are built from the member `path_`, because the argument has
// been moved from by then. The restart tracker is not created here but on first need.
SessionTweaks::SessionTweaks(platform::Platform& platform, std::string path, std::shared_ptr<ExperimentBackend> backend,
                             std::shared_ptr<restart_tracker::RestartTracker> restart)
    : platform_(platform),
      path_(std::move(path)),
      owned_(std::make_unique<Owned>()),
      backend_(std::move(backend)),
      restart_(std::move(restart)),
      journal_(platform_, path_, journal_schema()) {
    // A caller that supplies a backend gets no writer tracking at this point; `restart` creates it
    // later if it is needed.
    if (!backend_) {
        owned_->tracking = std::make_unique<WriterTracking>(platform_, platform::path::parent(path_));
        backend_ = std::make_shared<session_backend::Native>(platform_, platform_.elevated_scripts(), *owned_->tracking);
    }
}

// Creates the tracker on first use unless the caller supplied one. `apply` and `restore` get here
// with `lock_` already held, so it has to be a mutex the same thread can lock again.
restart_tracker::RestartTracker& SessionTweaks::restart() {
    std::lock_guard guard(lock_);
    if (!restart_) {
        const std::string folder = platform::path::parent(path_);
        // Reuses the tracking the constructor made for the native backend, so the two work on one
        // instance.
        if (!owned_->tracking) owned_->tracking = std::make_unique<WriterTracking>(platform_, folder);
        // The order is fixed by the references: `boot` needs the tracking, and the tracker needs
        // `boot`.
        owned_->boot = std::make_unique<restart_tracker::BootIdentity>(platform_, platform_.metrics(), *owned_->tracking);
        restart_ = std::make_shared<restart_tracker::RestartTracker>(platform_, *owned_->boot, folder);
    }
    return *restart_;
}

// Defined here because `Owned` is complete only in this source file and the `unique_ptr` to it
// needs the full type when it is destroyed.
SessionTweaks::~SessionTweaks() = default;

Json SessionTweaks::read() {
    std::lock_guard guard(lock_);
    return journal_.read().document();
}

// Reads the journal anew and returns copies with display members added; the saved records stay
// unchanged.
Json SessionTweaks::pending() {
    std::lock_guard guard(lock_);
    Json out = Json::array();
    for (const auto& record : journal_.read()) {
        if (!record.pending()) continue;
        const std::string& key = record.at("key").get_ref<const std::string&>();
        Json copy = record.json();
        copy["name"] = std::string(SESSION_PREFIX) + key;
        copy["title"] = title_of(key);
        // No null test is needed: `check_record` refuses records whose key is not in the
        // catalogue.
        copy["restart_required"] = flag(*SPECS().find(key), "restart_required");
        out.push_back(std::move(copy));
    }
    return out;
}

// Builds one row per catalogue entry in scope and changes no setting. A null `only` means a
// general analysis; a list restricts it to the named keys. Both arguments come as Json, so their
// types are checked before the lock is taken.
Json SessionTweaks::analyze(const Json& include_system, const Json& only, const Progress& on_progress) {
    if (!include_system.is_boolean()) throw AdjustmentError(BAD_SCOPE);
    std::optional<std::vector<std::string>> wanted;
    if (!only.is_null()) {
        if (!only.is_array()) throw AdjustmentError(BAD_ONLY);
        // Set even for an empty list, which therefore gives no rows at all, not even the manual
        // ones, and does not fall back to a general analysis.
        wanted.emplace();
        for (const auto& item : only) {
            // The list takes bare keys such as "tdr", not "session:tdr". An unknown or repeated
            // key refuses the whole request.
            if (!item.is_string() || !SPECS().contains(item.get_ref<const std::string&>()) ||
                std::find(wanted->begin(), wanted->end(), item.get_ref<const std::string&>()) != wanted->end()) {
                throw AdjustmentError(BAD_ONLY);
            }
            wanted->push_back(item.get<std::string>());
        }
    }
    const bool system = include_system.get<bool>();

    std::lock_guard guard(lock_);
    // Held until the method returns, so whatever the scope stands for lasts through the whole
    // pass.
    const std::shared_ptr<void> caches = backend_->analysis_scope();
    return compatibility::analysis_snapshot(platform_, [&] {
        // The pending keys are collected once, so every row of the pass is judged against the same
        // state of the journal.
        std::vector<std::string> live;
        for (const auto& record : journal_.read()) {
            if (record.pending()) live.push_back(record.at("key").get<std::string>());
        }
        const auto is_live = [&](std::string_view key) {
            return std::find(live.begin(), live.end(), key) != live.end();
        };

        Json rows = Json::array();
        for (const auto& [key, spec] : SPECS()) {
            // DNS rows are skipped in a general analysis and appear when their key is named.
            if (flag(spec, "network_only") && !wanted) continue;
            if (wanted && std::find(wanted->begin(), wanted->end(), key) == wanted->end()) continue;
            // Applies to named keys too: without `include_system` such a key is left out silently
            // instead of being reported as unavailable.
            if (flag(spec, "system_only") && !system) continue;
            Json row = spec;
            row["id"] = std::string(SESSION_PREFIX) + key;
            row["status"] = "unavailable";
            row["message"] = "";
            // A failure is kept within its row, so one setting that cannot be read does not cost
            // the user the others.
            try {
                for (const auto& peer : exclusive_peers(spec)) {
                    const auto peer_key = key_of(Json(peer));
                    // Tested before the backend is asked, so a row blocked by a pending peer needs
                    // no reading from Windows.
                    if (peer_key && is_live(*peer_key)) throw AdjustmentError(EXCLUSIVE_PENDING);
                }
                backend_->check(key);
                const Json before = backend_->read(key, nullptr);
                // Validates the reading as well: a value outside the accepted ones throws here and
                // the row becomes unavailable instead of being offered.
                const Json target = goal(key, before);
                // `apply` takes these two members back from the offer. They are set before the
                // policy test, so a row refused there still shows what was read.
                row["before"] = before;
                row["target"] = target;
                const bool has_record = is_live(key);
                // Asked only when there is no record, since with one the value found may be this
                // journal's own work and not someone else's policy.
                if (backend_of(key) == Backend::windows_choice && !has_record && backend_->policy_conflict(key, before)) {
                    throw AdjustmentError(FOREIGN_POLICY);
                }
                // Must come before the comparison. After a successful apply the reading equals the
                // target, and the row would otherwise be shown as already configured, hiding that
                // an original is waiting to be restored.
                if (has_record) {
                    row["status"] = "pending";
                    row["message"] = PENDING_MESSAGE;
                } else if (same(before, target)) {
                    row["status"] = "already";
                    row["message"] = ALREADY_MESSAGE;
                } else {
                    row["status"] = "ready";
                    row["message"] = READY_MESSAGE;
                }
            } catch (...) {
                const auto failure = row_failure(std::current_exception(), key);
                // Unexpected errors are not turned into a row; they end the analysis.
                if (!failure) throw;
                row["status"] = "unavailable";
                row["message"] = *failure;
            }
            rows.push_back(std::move(row));
            // Called with all the rows so far, not just the new one, and while `lock_` is held, so
            // a slow callback holds up other threads that use this journal.
            if (on_progress) on_progress(rows);
        }
        if (!wanted) {
            // Appended after the last progress call, so they appear in the returned list but in
            // none of the partial ones.
            for (const auto& [key, guidance] : MANUAL()) {
                Json row = guidance;
                row["id"] = std::string(MANUAL_PREFIX) + key;
                row["status"] = "manual";
                row["message"] = MANUAL_MESSAGE;
                rows.push_back(std::move(row));
            }
        }
        return rows;
    });
}

// Passing false leaves out the rows flagged `system_only`.
Json SessionTweaks::analyze_game() { return analyze(false); }

// Finds a record again by its id, so no reference has to be kept across a save; an id that has
// vanished means the history can no longer be relied on.
journal::Record& SessionTweaks::live_record(journal::Records& records, const std::string& id) {
    journal::Record* record = records.find(id);
    if (!record) throw AdjustmentError(JOURNAL_INVALID);
    return *record;
}

// The journal's path is part of the name, so two journals that change the same key do not
// overwrite each other's restart notice.
std::string SessionTweaks::restart_key(std::string_view key) const {
    std::string out = path_;
    out += ':';
    out += key;
    return out;
}

// `phase` is "apply" or "restore"; after a restore the restart is needed again before the original
// takes effect.
void SessionTweaks::note_restart(const std::string& key, const char* phase) {
    restart().changed(restart_key(key), phase, platform::path::parent(path_));
}

// Lets a caller learn of exclusivity conflicts before it starts anything. Nothing is reserved, so
// `apply` repeats both tests against the journal as it is then.
void SessionTweaks::preflight(const std::vector<std::string>& ids) {
    std::lock_guard guard(lock_);
    refuse_exclusive_together(ids);
    refuse_live_peers(ids, journal_.read());
}

// Handles the ids one after the other in the given order. The first failure ends the call with an
// exception: settings applied before it stay applied and recorded, but their result rows are not
// returned, so the journal is the place to look afterwards.
Json SessionTweaks::apply(const Json& offers, const Json& selected, const Authorize& authorize) {
    std::lock_guard guard(lock_);
    if (!selected.is_array()) throw AdjustmentError(BAD_CHOICE);
    std::vector<std::string> ids;
    for (const auto& item : selected) {
        if (!item.is_string()) throw AdjustmentError(BAD_CHOICE);
        ids.push_back(item.get<std::string>());
    }
    // Holds pointers into `offers`, which stays alive and unchanged for the whole call.
    std::vector<std::pair<std::string, const Json*>> offered;
    if (offers.is_array()) {
        for (const auto& offer : offers) {
            // Malformed offers are dropped here; a selected id that loses its offer this way is
            // refused below.
            if (offer.is_object() && offer.contains("id") && offer["id"].is_string()) {
                offered.emplace_back(offer["id"].get<std::string>(), &offer);
            }
        }
    }
    const auto offer_of = [&](const std::string& id) -> const Json* {
        // With two offers for the same id, the first one counts.
        for (const auto& [offer_id, offer] : offered) {
            if (offer_id == id) return offer;
        }
        return nullptr;
    };

    journal::Records records = journal_.read();
    // Looks at `records` by reference and so sees those added by this very loop: an id selected
    // twice is stopped at its second turn.
    const auto live = [&](std::string_view key) {
        return std::any_of(records.begin(), records.end(),
                           [&](const journal::Record& r) { return r.pending() && r.at("key") == key; });
    };

    // Both conflict checks run over the whole selection before the first write, so a conflict
    // leaves nothing half done.
    refuse_exclusive_together(ids);
    refuse_live_peers(ids, records);
    // Room for every new record: the restored ones go at the next save.
    if (records.size() + ids.size() > MAX_RECORDS) records.drop_finished();

    Json results = Json::array();
    for (const auto& id : ids) {
        const auto key_text = key_of(Json(id));
        const Json* spec = key_text ? SPECS().find(*key_text) : nullptr;
        const Json* offer = offer_of(id);
        // A row that was `already`, `pending` or `unavailable` at the analysis cannot be applied.
        if (!spec || !offer || offer->value("status", Json()) != "ready") throw AdjustmentError(BAD_CHOICE);
        const std::string& key = *key_text;
        // The snapshots come from the caller and are checked again in full. For `tdr`, the
        // original [2] with the target [10] passes, while the target [2] does not match the
        // computed goal and is refused.
        const Json before = offer->value("before", Json());
        const Json target = offer->value("target", Json());
        // The record must be one this journal's reader takes back.
        if (!valid_snapshot(key, before) || !same(goal(key, before), target) || same(before, target)) {
            throw AdjustmentError(BAD_CHOICE);
        }
        if (live(key)) throw AdjustmentError(HAS_ORIGINAL);

        // Asked twice per setting, here before any backend call and again right before the write.
        // An exception from it passes straight to the caller.
        if (authorize) authorize();
        backend_->check(key);
        backend_->admit(key, before, target);
        // The analysis may be old by now. Comparing once more keeps the record from storing an
        // original that is no longer the present state.
        if (!same(backend_->read(key, nullptr), before)) throw AdjustmentError(MOVED);

        const std::string record_name = record_id(platform_.random());
        // Saved before Windows is touched. If the process dies during the write, the original is
        // already on disk and `restore` can deal with the setting, whether or not the write took
        // effect.
        records.append(Json{{"id", record_name}, {"key", key}, {"before", before}, {"after", target}, {"state", "prepared"}});
        journal_.write(records);
        journal_.checkpoint("prepared");

        // If this throws, the prepared record stays although nothing was written; `restore` then
        // finds the original in place and just closes the record.
        if (authorize) authorize();
        try {
            backend_->write(key, before, target);
        } catch (const WriteUnconfirmed&) {
            // The record is deliberately left as prepared: it is unknown what Windows holds now,
            // and the original must remain available.
            throw AdjustmentError(APPLY_UNCONFIRMED);
        }
        journal_.checkpoint("written");
        // The write's return is not taken as proof; the setting is read again and has to equal the
        // target exactly.
        const Json readback = backend_->read(key, &target);
        if (!same(readback, target)) throw AdjustmentError(APPLY_UNCONFIRMED);

        // Reached after the readback matched, so `applied` means confirmed, whereas `prepared`
        // means the outcome is open.
        live_record(records, record_name).set_state(journal::State::applied);
        journal_.write(records);
        // Comes after the save: if the notice fails, the call fails, but the record is already
        // applied and can be restored.
        if (flag(*spec, "restart_required")) note_restart(key, "apply");

        Json row = Json::object();
        row["id"] = id;
        const auto title = offer->find("title");
        // Prefers the title the user saw in the offer and falls back to the catalogue.
        row["title"] = title != offer->end() && title->is_string() ? title->get<std::string>() : title_of(key);
        row["status"] = "done";
        // Joins the confirmation with the row's timing, which gives for `tdr` "Configuração salva
        // e conferida. Após reiniciar o PC."
        row["message"] = DONE_PREFIX + spec->value("timing", std::string(DEFAULT_TIMING)) + ".";
        if (backend_of(key) == Backend::registry) row["registry_diff"] = registry_diff(key, before, target, readback);
        results.push_back(std::move(row));
    }
    return results;
}

// Without a selection all pending records are restored. Selected ids carry the "session:" prefix,
// and one that has no pending record is ignored without a row. Unlike `apply`, a reportable
// failure does not stop the walk.
Json SessionTweaks::restore(const std::optional<std::vector<std::string>>& selected, bool power_only) {
    std::lock_guard guard(lock_);
    journal::Records records = journal_.read();
    Json results = Json::array();
    // New records are appended, so walking from the end undoes the latest change first. The
    // decrement happens in the test: three records give the indices 2, 1 and 0, and an empty
    // journal ends at once.
    for (std::size_t i = records.size(); i-- > 0;) {
        if (!records[i].pending()) continue;
        const std::string key = records[i].at("key").get<std::string>();
        if (selected && std::find(selected->begin(), selected->end(), std::string(SESSION_PREFIX) + key) == selected->end()) {
            continue;
        }
        // Narrows the selection further; both filters have to let a record through.
        if (power_only && backend_of(key) != Backend::power) continue;
        try {
            results.push_back(restore_record(records, i));
        } catch (...) {
            // The failed record stays pending and can be tried again later; its row carries the
            // reason while the walk goes on.
            const auto failure = row_failure(std::current_exception(), key);
            if (!failure) throw;
            Json row = Json::object();
            row["id"] = std::string(SESSION_PREFIX) + key;
            row["title"] = title_of(key);
            row["status"] = "error";
            row["message"] = *failure;
            results.push_back(std::move(row));
        }
    }
    return results;
}

// Puts one setting back if its present state is recognisably the journal's own, confirms it and
// then closes the record. Any exception before the final save leaves the record pending with its
// original intact.
Json SessionTweaks::restore_record(journal::Records& records, std::size_t index) {
    journal::Record& record = records[index];
    const std::string key = record.at("key").get<std::string>();
    const Json before = record.at("before");
    const Json after = record.at("after");

    const Json current = backend_->read(key, &before);
    // When the original is already in place nothing is written and the record is just closed. This
    // covers a prepared record whose write never happened and a setting the user has put back by
    // hand.
    if (!same(current, before)) {
        const Backend backend = backend_of(key);
        // States that count as this journal's work: the exact target for any backend, and for
        // three of them a partly written state too. Registry rows are judged field by field here,
        // the other two by the backend. Without this, an interrupted write could not be undone.
        const bool ours = (backend == Backend::registry && per_field_mix(current, before, after)) ||
                          (backend == Backend::windows_choice && backend_->restore_matches(key, current, before, after)) ||
                          (backend == Backend::machine_experiment && backend_->partial_matches(key, current, before, after)) ||
                          same(current, after);
        // Anything else was set by someone else; it is not overwritten and the record stays
        // pending.
        if (!ours) throw AdjustmentError(CHANGED_OUTSIDE);
        try {
            // Starts from the state just read and not from `after`, as the two differ when a write
            // was interrupted.
            backend_->write(key, current, before);
        } catch (const WriteUnconfirmed&) {
            // Windows took the write and kept its value: the record stays as it is for review.
            throw AdjustmentError(RESTORE_UNCONFIRMED);
        }
        const Json observed = backend_->read(key, &before);
        // Windows choices are confirmed by the backend's own rule; the others have to equal the
        // original exactly.
        const bool confirmed = backend == Backend::windows_choice ? backend_->restored_matches(key, observed, before)
                                                                   : same(observed, before);
        if (!confirmed) throw AdjustmentError(RESTORE_UNCONFIRMED);
    }

    const journal::Record saved = record;
    // Follows the confirmation, because a restored record is finished and may be dropped by a
    // later save, and the original with it.
    record.set_state(journal::State::restored);
    try {
        journal_.write(records);
    } catch (...) {
        // Later saves of this walk carry the record as the file still holds it.
        record = saved;
        throw;
    }
    const bool restart = flag(*SPECS().find(key), "restart_required");
    Json row = Json::object();
    row["id"] = std::string(SESSION_PREFIX) + key;
    row["title"] = title_of(key);
    row["status"] = "done";
    // For restart settings the message says that the stored value is back but the effect still
    // needs a restart.
    row["message"] = restart ? RESTORED_AFTER_RESTART : RESTORED;
    // The record is restored whatever the notice says; its failure is this row's.
    if (restart) note_restart(key, "restore");
    return row;
}

}  // namespace velqora::services::session_tweaks
