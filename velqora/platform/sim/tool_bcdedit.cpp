// The simulated bcdedit.exe, for the boot entry of the running Windows (the image's "boot"
// section: "identifier" (braced GUID), "description", "locale", and "disabledynamictick" true or
// false, absent when the entry has no such element):
//   /enum {current} /v                          the entry, in the UI language and the OEM code page
//   /set <id> disabledynamictick yes|no|on|off  sets the element
//   /deletevalue <id> disabledynamictick        removes it ("Element not found" when it is not there)
// <id> is "{current}" or the identifier in any case. Without elevation the store cannot be opened.
// Faults: "fail_read" of "bcdedit:enum" refuses the listing, "fail_write" of "bcdedit:set" refuses
// a change (both exit 1, as access denied).
#include <string>
#include <vector>

#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

namespace {

constexpr const char* ELEMENT = "disabledynamictick";

struct Rendering {
    const char* heading;
    const char* underline;
    const char* identifier;
    const char* device;
    const char* path;
    const char* description;
    const char* locale;
    const char* inherit;
    const char* yes;
    const char* no;
    const char* done;
    const char* closed;     // the store cannot be opened
    const char* no_entry;   // the identifier names no entry
    const char* missing;    // /deletevalue of an element that is not there
    const char* invalid;
    const char* set_failed;
};

constexpr Rendering ENGLISH = {
    "Windows Boot Loader", "-------------------", "identifier", "device", "path", "description", "locale", "inherit",
    "Yes", "No", "The operation completed successfully.",
    "The boot configuration data store could not be opened.\r\nAccess is denied.",
    "An error occurred while attempting to reference the specified entry.\r\nThe system cannot find the file specified.",
    "An error occurred while attempting to delete the specified data element.\r\nElement not found.",
    "The parameter is incorrect.\r\nRun \"bcdedit /?\" for command line assistance.",
    "An error has occurred setting the element data.\r\nAccess is denied.",
};
constexpr Rendering PORTUGUESE = {
    "Carregador de Inicialização do Windows", "--------------------------------------", "identificador",
    "dispositivo", "caminho", "descrição", "localidade", "herdar", "Sim", "Não",
    "A operação foi concluída com êxito.",
    "Não foi possível abrir o repositório de dados da configuração de inicialização.\r\nAcesso negado.",
    "Ocorreu um erro ao tentar fazer referência à entrada especificada.\r\nO sistema não pode encontrar o arquivo "
    "especificado.",
    "Ocorreu um erro ao tentar excluir o elemento de dados especificado.\r\nElemento não encontrado.",
    "O parâmetro está incorreto.\r\nExecute \"bcdedit /?\" para obter ajuda na linha de comando.",
    "Ocorreu um erro ao definir os dados do elemento.\r\nAcesso negado.",
};

// Column where bcdedit starts the values.
std::string line(const std::string& name, const std::string& value) {
    std::string out = name;
    std::size_t width = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) ++width;
    }
    out.append(width < 24 ? 24 - width : 1, ' ');
    return out + value + "\r\n";
}

SpawnResult run_bcdedit(SimContext& context, const SpawnRequest& request) {
    struct Reading {
        std::uint32_t code_page = 437;
        bool portuguese = false;
        Json boot;
    };
    const Reading machine = peek_state(context.machine, [](const Json& state) {
        Reading r;
        r.code_page = static_cast<std::uint32_t>(whole_member(section(state, "windows"), "oem_code_page").value_or(437));
        r.portuguese = portuguese_ui(state);
        r.boot = section(state, "boot");
        return r;
    });
    const Rendering& t = machine.portuguese ? PORTUGUESE : ENGLISH;
    const auto reply = [&](int code, const std::string& text) {
        SpawnResult r;
        r.exit_code = code;
        r.out = encode_code_page(machine.code_page, text + "\r\n").value_or(text);
        return r;
    };
    const auto& args = request.arguments;
    const std::string verb = args.empty() ? std::string() : fold(args[0]);
    const std::string identifier = machine.boot.value("identifier", "");
    const auto names_entry = [&](const std::string& id) {
        return !identifier.empty() && (fold(id) == "{current}" || iequals(id, identifier));
    };
    if (!context.machine.processes().is_elevated()) return reply(1, t.closed);

    if (verb == "/enum" && args.size() == 3 && fold(args[1]) == "{current}" && fold(args[2]) == "/v") {
        if (context.machine.consume_fault("fail_read", "bcdedit:enum")) return reply(1, t.closed);
        if (identifier.empty()) return reply(1, t.no_entry);
        const std::string on_c = "partition=C:";
        std::string out = "\r\n" + std::string(t.heading) + "\r\n" + t.underline + "\r\n";
        out += line(t.identifier, identifier);
        out += line(t.device, on_c);
        out += line(t.path, "\\WINDOWS\\system32\\winload.efi");
        out += line(t.description, machine.boot.value("description", "Windows"));
        out += line(t.locale, machine.boot.value("locale", "en-US"));
        out += line(t.inherit, "{6efb52bf-1766-41db-a6b3-0ee5eff72bd7}");
        out += line("recoveryenabled", t.yes);
        out += line("osdevice", on_c);
        out += line("systemroot", "\\WINDOWS");
        out += line("nx", "OptIn");
        out += line("bootmenupolicy", "Standard");
        if (const auto tick = machine.boot.find(ELEMENT); tick != machine.boot.end() && tick->is_boolean()) {
            out += line(ELEMENT, tick->get<bool>() ? t.yes : t.no);
        }
        SpawnResult r;
        r.exit_code = 0;
        r.out = encode_code_page(machine.code_page, out).value_or(out);
        return r;
    }
    const bool set = verb == "/set" && args.size() == 4 && fold(args[2]) == ELEMENT;
    const bool remove = verb == "/deletevalue" && args.size() == 3 && fold(args[2]) == ELEMENT;
    if (!set && !remove) return reply(1, t.invalid);
    if (!names_entry(args[1])) return reply(1, t.no_entry);
    std::optional<bool> value;
    if (set) {
        const std::string word = fold(args[3]);
        if (word == "yes" || word == "on" || word == "true") {
            value = true;
        } else if (word == "no" || word == "off" || word == "false") {
            value = false;
        } else {
            return reply(1, t.invalid);
        }
    }
    if (context.machine.consume_fault("fail_write", "bcdedit:set")) return reply(1, t.set_failed);
    if (remove && !machine.boot.contains(ELEMENT)) return reply(1, t.missing);
    context.machine.update_state([&](Json& state) {
        Json& boot = state["boot"];
        if (value) {
            boot[ELEMENT] = *value;
        } else {
            boot.erase(ELEMENT);
        }
        return true;
    });
    return reply(0, t.done);
}

}  // namespace

void register_bcdedit(ToolTable& table) { table.add("bcdedit.exe", run_bcdedit); }

}  // namespace velqora::platform::sim
