/*
 * Keeps the numbers and the wording of nine power plan settings side by side and hands them to the
 * session's two tables. For each row, install() puts the GUIDs and indexes into the power table
 * and the descriptive Json row into the spec table under the same key, which is what ties the two
 * together.
 */
#include "velqora/services/recovery/release290_power.hpp"

namespace velqora::services::release290_power {

// The target always lies within 0 to the maximum, and several titles and descriptions repeat it:
// cpu_decrease_threshold has target 8 of 100 and says 8%, so a changed number needs its text
// changed as well. The array size is fixed in the header too; with fewer rows than that, the
// remainder would hold null pointers.
const std::array<Field, 9> FIELDS = {{
    {"cooling_active", "54533251-82be-4824-96c1-47b60b740d00", "94d3a615-a899-4ac5-ae2b-e4d8f634367f", 1, 1,
     "CPU · política de resfriamento ativo",
     "Prefere aumentar ventilação antes de reduzir desempenho quando o hardware respeita a política. Pode aumentar ruído; não controla diretamente a ventoinha."},
    {"core_parking_maximum", "54533251-82be-4824-96c1-47b60b740d00", "ea062031-0e34-4ff1-9b6d-eb1059334028", 100, 100,
     "CPU · permitir até 100% dos núcleos ativos",
     "Altera o máximo de núcleos não estacionados, separado do mínimo. Não desliga sozinho o Core Parking nem força todos os núcleos ativos."},
    {"cpu_increase_policy", "54533251-82be-4824-96c1-47b60b740d00", "465e1f50-b610-473a-ab58-00d1077dc418", 2, 2,
     "CPU · testar aumento rápido de desempenho",
     "PERFINCPOL=2. Preferência de controle tradicional; HWP/firmware podem ignorar. Pode aumentar calor e consumo; sem ganho garantido."},
    {"cpu_decrease_policy", "54533251-82be-4824-96c1-47b60b740d00", "40fbefc7-2e9d-4d25-a185-0cfd8574bac6", 1, 2,
     "CPU · testar redução gradual de desempenho",
     "PERFDECPOL=1. Pode manter estados maiores por mais tempo e aumentar consumo. Hardware moderno pode gerenciar a frequência de outra maneira."},
    {"cpu_increase_threshold", "54533251-82be-4824-96c1-47b60b740d00", "06cadf0e-64ed-448a-8927-ce7bf90eb35d", 10, 100,
     "CPU · limiar de aumento em 10%",
     "Preferência de resposta do controle tradicional. Pode aumentar despertares, consumo e calor; pode ser ignorada por HWP."},
    {"cpu_decrease_threshold", "54533251-82be-4824-96c1-47b60b740d00", "12a0ab44-fe28-4fa9-b3bd-4b64f44960a6", 8, 100,
     "CPU · limiar de redução em 8%",
     "Ajusta o limiar do controle tradicional. Pode modificar a resposta em cargas variáveis; não garante FPS ou clock fixo."},
    {"wifi_power_maximum", "19cbb8fa-5279-450e-9fac-8a3d5fedd0c1", "12bbebe6-58d6-4636-95bb-3217ef867c1a", 0, 3,
     "Wi-Fi · desempenho máximo na tomada",
     "Preferência do plano para adaptadores Wi-Fi compatíveis. Pode aumentar consumo; não melhora Ethernet e não força suporte do driver."},
    {"wake_timers_off", "238c9fa8-0aad-41ed-83f4-97be242c8f20", "bd3b718a-0680-4d9d-8ab2-e1d2b4ac806d", 0, 2,
     "Energia · não despertar por temporizadores na tomada",
     "Manutenções e tarefas agendadas podem deixar de despertar o PC. Não desliga o agendador nem impede todo despertar por periféricos."},
    {"hybrid_sleep_off", "238c9fa8-0aad-41ed-83f4-97be242c8f20", "94ac6d29-73ce-41a6-809f-6363ba21b47e", 0, 1,
     "Energia · desativar suspensão híbrida na tomada",
     "Remove a cópia de segurança da sessão suspensa para queda de energia. Preserve em desktop sem bateria/nobreak se precisa dessa proteção. Não desliga a hibernação normal."},
}};

namespace {

// Begins with a space because it is joined directly to a description that ends in a full stop.
constexpr const char* SUFFIX =
    " Somente AC; a configuração da bateria é preservada. Original do mesmo plano registrado para restauração.";
constexpr const char* TIMING = "Após reativar o plano, se o hardware respeitar a preferência";
constexpr const char* CATEGORY = "Energia e CPU";

}  // namespace

// make_spec must hold a function, since calling an empty std::function throws after the first
// power row has already been added.
void install(session_tweaks::PowerTable& power, session_tweaks::SpecTable& specs, const MakeSpec& make_spec) {
    for (const Field& f : FIELDS) {
        // For wake_timers_off this stores target 0 and maximum 2 with its two GUIDs.
        power.add(f.key, {f.subgroup, f.setting, f.target, f.maximum});
        Json row = make_spec(f.title, std::string(f.description) + SUFFIX, std::string(TIMING));
        // Set after make_spec returns, so this category replaces one that the maker may have
        // filled in.
        row["category"] = CATEGORY;
        row["power_setting"] = true;
        // The row is built anew on each pass, so it can be moved away here.
        specs.add(f.key, std::move(row));
    }
}

}  // namespace velqora::services::release290_power
