/*
 * Builds twelve policy rows and hands each one to the caller's `add`. Eight come from a table and
 * differ only in its four strings; the other four are written out because their keys, values,
 * minimum builds and templates vary. Nothing is kept between calls, so a second install call would
 * offer the same rows again in the same order.
 */
#include "velqora/services/tuning/release290_policies.hpp"

#include <array>

namespace velqora::services::release290_policies {

namespace {

// `value` is used twice, as registry value and as policy name. `fragment` and `effect` are spliced
// into the middle of Portuguese sentences, so they need no capital at the start and no final full
// stop.
struct Privacy {
    const char* identity;
    const char* value;
    const char* fragment;
    const char* effect;
};

// Keep the size equal to the number of entries: a shorter list still compiles, and the leftover
// null pointers would reach std::string in install.
constexpr std::array<Privacy, 8> PRIVACY = {{
    {"microphone", "LetAppsAccessMicrophone", "microfone", "chamadas, gravação e controle por voz"},
    {"gaze", "LetAppsAccessGazeInput", "rastreamento ocular", "acessibilidade por controle dos olhos"},
    {"documents", "LetAppsAccessDocumentsLibrary", "biblioteca Documentos",
     "abrir ou salvar documentos nos apps abrangidos"},
    {"pictures", "LetAppsAccessPicturesLibrary", "biblioteca Imagens", "edição e acesso às fotos nos apps abrangidos"},
    {"videos", "LetAppsAccessVideosLibrary", "biblioteca Vídeos", "edição e reprodução nos apps abrangidos"},
    {"music", "LetAppsAccessMusicLibrary", "biblioteca Músicas", "acesso às músicas nos apps abrangidos"},
    {"filesystem", "LetAppsAccessFileSystem", "sistema de arquivos amplo",
     "importação e acesso a arquivos nos apps abrangidos"},
    {"spatial", "LetAppsAccessBackgroundSpatialPerception", "percepção espacial em segundo plano",
     "apps de realidade mista e sensores espaciais"},
}};

constexpr const char* WINDOWS_AI = "Software\\Policies\\Microsoft\\Windows\\WindowsAI";

}  // namespace

void install(const policy_catalog::Add& add, const std::string& app) {
    for (const Privacy& row : PRIVACY) {
        // The first entry becomes the row privacy_microphone with LetAppsAccessMicrophone set to
        // 2, the value that the text describes as denying access.
        add(std::string("privacy_") + row.identity, app, row.value, 2, 19041, "AppPrivacy.admx", row.value,
            std::string("Restringir acesso a ") + row.fragment,
            std::string("Nega este acesso para apps abrangidos pela política. Pode interromper ") + row.effect +
                ". Preserve se usa essas funções. Exceções por aplicativo são preservadas; não afeta necessariamente "
                "apps Win32. Não é ajuste de FPS.",
            {std::nullopt, Json::array({nullptr, 0, 1, 2})});
    }
    add("ai_click_to_do", WINDOWS_AI, "DisableClickToDo", 1, 26100, "WindowsCopilot.admx", "DisableClickToDo",
        "Desligar Click to Do",
        "Retira as ações de IA sobre o conteúdo da tela do Click to Do. Mantém capturas de tela comuns, a área de "
        "transferência e os demais apps. Não é ajuste de FPS.",
        {"Windows 11"});
    add("ai_settings_agent", WINDOWS_AI, "DisableSettingsAgent", 1, 26100, "WindowsCopilot.admx",
        "DisableSettingsAgent", "Desligar agente de IA das Configurações",
        "Retira a busca assistida pelo agente, preservando pesquisas estáticas e semânticas. Política nova, somente "
        "Enterprise/Education compatível e ADMX local confirmado. Não é ajuste de FPS.",
        {"Windows 11", policy_catalog::on_off_values(), true});
    // Registry value and policy name differ here (DisableAIFeatures against
    // DisableAIFeaturesInNotepad), so one string cannot serve for both as it does in the table
    // rows.
    add("notepad_ai", "Software\\Policies\\WindowsNotepad", "DisableAIFeatures", 1, 22621, "WindowsNotepad.admx",
        "DisableAIFeaturesInNotepad", "Desligar IA do Bloco de Notas",
        "Retira os recursos de IA do Bloco de Notas compatível. Exige versão 11.2503.16.0 ou superior e contrato "
        "ADMX local. Edição de texto e arquivos são preservados.",
        {"Windows 11"});
    // The polarity flips: this is an Allow value, so 0 turns the feature off, where the Disable
    // rows above use 1.
    add("find_my_device_off", "Software\\Policies\\Microsoft\\FindMyDevice", "AllowFindMyDevice", 0, 15063,
        "FindMy.admx", "FindMy_AllowFindMyDeviceConfig", "Desligar Localizar meu dispositivo",
        "Deixa de enviar a localização do PC para Localizar meu dispositivo. Mantém a conta, a localização para "
        "outros apps e o bloqueio do Windows; um PC perdido não poderá ser localizado por esse recurso. Não é ajuste "
        "de FPS.",
        {});
}

}  // namespace velqora::services::release290_policies
