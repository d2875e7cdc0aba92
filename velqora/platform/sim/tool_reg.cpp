// The simulated reg.exe: "export <ROOT\key> <file> [/y] [/reg:32|/reg:64]" from the simulated
// registry, in the file format the real tool writes (UTF-16LE with byte-order mark, CR LF, one
// [key] block per key and subkey, values in their .reg notation with hex data wrapped at 80
// columns), through the machine's own file system so that file faults reach it. Messages are in
// the interface language and the console's OEM code page; errors go to standard error, exit 1.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

namespace {

constexpr std::size_t MAX_VALUES_PER_KEY = 1u << 20;
constexpr std::size_t MAX_SUBKEYS_PER_KEY = 1u << 20;
constexpr int MAX_DEPTH = 512;  // the registry's own limit of nested keys
// A hex line is broken after the byte whose comma takes it past this column.
constexpr std::size_t WRAP_AFTER_COLUMN = 75;

struct Rendering {
    const char* done;
    const char* reg_syntax;
    const char* syntax;
    const char* key_name;
    const char* missing;
    const char* denied;
    const char* path_missing;
    const char* in_use;
    const char* disk_full;
    const char* io_error;
    const char* overwrite;  // before the file name, then " (Yes/No)?"
    const char* cancelled;
};

constexpr Rendering ENGLISH = {
    "The operation completed successfully.",
    "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.",
    "ERROR: Invalid syntax.\r\nType \"REG EXPORT /?\" for usage.",
    "ERROR: Invalid key name.\r\nType \"REG EXPORT /?\" for usage.",
    "ERROR: The system was unable to find the specified registry key or value.",
    "ERROR: Access is denied.",
    "ERROR: The system cannot find the path specified.",
    "ERROR: The process cannot access the file because it is being used by another process.",
    "ERROR: There is not enough space on the disk.",
    "ERROR: The request could not be performed because of an I/O device error.",
    "File %s already exists. Overwrite (Yes/No)?",
    "The operation was cancelled by the user.",
};

constexpr Rendering PORTUGUESE = {
    "A operação foi concluída com êxito.",
    "ERRO: sintaxe inválida.\r\nDigite \"REG /?\" para obter informações sobre o uso.",
    "ERRO: sintaxe inválida.\r\nDigite \"REG EXPORT /?\" para obter informações sobre o uso.",
    "ERRO: nome de chave inválido.\r\nDigite \"REG EXPORT /?\" para obter informações sobre o uso.",
    "ERRO: o sistema não conseguiu localizar a chave ou o valor do Registro especificado.",
    "ERRO: Acesso negado.",
    "ERRO: O sistema não pode encontrar o caminho especificado.",
    "ERRO: O arquivo já está sendo usado por outro processo.",
    "ERRO: Não há espaço suficiente no disco.",
    "ERRO: A solicitação não pôde ser executada por causa de um erro de dispositivo de E/S.",
    "O arquivo %s já existe. Substituir (Sim/Não)?",
    "A operação foi cancelada pelo usuário.",
};

// ---- the file's text ----

// Columns are counted in UTF-16 code units, as the real tool counts characters.
std::size_t columns(std::string_view utf8) { return utf16_units(utf8).size(); }

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Appended in place: on `"\"" + std::string&&` GCC 12 at -O3 warns of an overlapping copy that
// cannot happen (-Wrestrict), and the release build treats warnings as errors.
std::string name_part(const std::string& name) {
    if (name.empty()) return "@";
    std::string out = "\"";
    out += escaped(name);
    out += '"';
    return out;
}

// "<prefix>hh,hh,...": after the byte whose comma passes column 75, the line ends in ",\" and
// the next one starts with two spaces.
std::string hex_line(const std::string& prefix, std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = prefix;
    std::size_t column = columns(prefix);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += HEX[b >> 4];
        out += HEX[b & 0x0F];
        if (i + 1 == bytes.size()) break;
        out += ',';
        column += 3;
        if (column > WRAP_AFTER_COLUMN) {
            out += "\\\r\n  ";
            column = 2;
        }
    }
    return out;
}

std::string little_endian(std::uint64_t number, int size) {
    std::string out;
    for (int i = 0; i < size; ++i) out += static_cast<char>((number >> (8 * i)) & 0xFF);
    return out;
}

std::string value_line(const std::string& name, const RegValue& value) {
    const std::string left = name_part(name) + "=";
    switch (value.type) {
        case RegType::sz: return left + "\"" + escaped(value.text) + "\"";
        case RegType::dword: {
            char digits[9];
            std::snprintf(digits, sizeof(digits), "%08x", static_cast<unsigned>(value.number & 0xFFFFFFFFu));
            return left + "dword:" + digits;
        }
        case RegType::qword: return hex_line(left + "hex(b):", little_endian(value.number, 8));
        case RegType::binary:
            return hex_line(left + "hex:", std::string(value.bytes.begin(), value.bytes.end()));
        case RegType::expand_sz: return hex_line(left + "hex(2):", utf16le_bytes(value.text) + std::string(2, '\0'));
        case RegType::multi_sz: {
            std::string data;
            for (const auto& s : value.strings) data += utf16le_bytes(s) + std::string(2, '\0');
            data += std::string(2, '\0');
            return hex_line(left + "hex(7):", data);
        }
    }
    return left + "hex:";
}

// ---- the command ----

struct Target {
    Hive hive{};
    std::string root;  // the hive's full name, as the file writes it
    std::string key;   // below the hive, as given
};

std::optional<Target> parse_target(const std::string& text) {
    const auto sep = text.find('\\');
    const std::string head = fold(text.substr(0, sep));
    Target t;
    if (head == "hklm" || head == "hkey_local_machine") {
        t = {Hive::hklm, "HKEY_LOCAL_MACHINE", {}};
    } else if (head == "hkcu" || head == "hkey_current_user") {
        t = {Hive::hkcu, "HKEY_CURRENT_USER", {}};
    } else if (head == "hku" || head == "hkey_users") {
        t = {Hive::hku, "HKEY_USERS", {}};
    } else {
        return std::nullopt;
    }
    std::string key = sep == std::string::npos ? std::string() : text.substr(sep + 1);
    while (!key.empty() && key.back() == '\\') key.pop_back();
    if (!split_key(key)) return std::nullopt;
    t.key = key;
    return t;
}

// Appends the block of `key` and then those of its subkeys to `out`; the message of what stopped
// the export, if anything did.
std::optional<const char* Rendering::*> render_key(Registry& registry, RegView view, const Target& target,
                                                     const std::string& key, const std::string& shown, int depth,
                                                     std::string& out) {
    if (depth > MAX_DEPTH) return &Rendering::io_error;
    Listing<std::pair<std::string, RegValue>> values;
    const RegStatus listed = registry.values(target.hive, view, key, values, MAX_VALUES_PER_KEY);
    if (listed == RegStatus::access_denied) return &Rendering::denied;
    if (listed != RegStatus::ok) return &Rendering::missing;
    out += "[" + shown + "]\r\n";
    for (const auto& [name, value] : values.entries) out += value_line(name, value) + "\r\n";
    out += "\r\n";
    Listing<std::string> children;
    const RegStatus below = registry.subkeys(target.hive, view, key, children, MAX_SUBKEYS_PER_KEY);
    if (below == RegStatus::access_denied) return &Rendering::denied;
    if (below != RegStatus::ok) return &Rendering::missing;
    for (const auto& child : children.entries) {
        const std::string child_key = key.empty() ? child : key + "\\" + child;
        if (auto stop = render_key(registry, view, target, child_key, shown + "\\" + child, depth + 1, out)) return stop;
    }
    return std::nullopt;
}

const char* Rendering::*write_failure(FsErrc code) {
    switch (code) {
        case FsErrc::access_denied:
        case FsErrc::is_a_directory: return &Rendering::denied;
        case FsErrc::not_found:
        case FsErrc::not_a_directory:
        case FsErrc::invalid_path: return &Rendering::path_missing;
        case FsErrc::sharing_violation: return &Rendering::in_use;
        case FsErrc::no_space:
        case FsErrc::too_large: return &Rendering::disk_full;
        default: return &Rendering::io_error;
    }
}

bool is_absolute(const std::string& p) { return path::is_windows_absolute(p) || (!p.empty() && p.front() == '/'); }

bool is_option(const std::string& arg) { return !arg.empty() && (arg.front() == '/' || arg.front() == '-'); }

SpawnResult run_reg(SimContext& context, const SpawnRequest& request) {
    struct Reading {
        std::uint32_t code_page = 437;
        bool portuguese = false;
    };
    const Reading machine = peek_state(context.machine, [](const Json& state) {
        Reading r;
        r.code_page = static_cast<std::uint32_t>(whole_member(section(state, "windows"), "oem_code_page").value_or(437));
        r.portuguese = portuguese_ui(state);
        return r;
    });
    const Rendering& text = machine.portuguese ? PORTUGUESE : ENGLISH;
    const auto encode = [&](const std::string& s) { return encode_code_page(machine.code_page, s).value_or(s); };
    const auto fail = [&](const char* Rendering::*message) {
        SpawnResult r;
        r.exit_code = 1;
        r.err = encode(std::string(text.*message) + "\r\n");
        return r;
    };

    const auto& args = request.arguments;
    if (args.empty() || fold(args.front()) != "export") return fail(&Rendering::reg_syntax);
    std::vector<std::string> positional;
    bool overwrite = false;
    RegView view = RegView::key64;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Only the options the tool knows: a host path of the simulated drive begins with "/" too.
        const std::string option = is_option(args[i]) ? fold(args[i]).substr(1) : std::string();
        if (option == "y") {
            overwrite = true;
        } else if (option == "reg:64") {
            view = RegView::key64;
        } else if (option == "reg:32") {
            view = RegView::key32;
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) return fail(&Rendering::syntax);
    const auto target = parse_target(positional[0]);
    if (!target) return fail(&Rendering::key_name);

    Registry& registry = context.machine.registry();
    const RegStatus status = registry.key_exists(target->hive, view, target->key);
    if (status == RegStatus::access_denied) return fail(&Rendering::denied);
    if (status != RegStatus::ok) return fail(&Rendering::missing);

    std::string body = "Windows Registry Editor Version 5.00\r\n\r\n";
    const std::string shown = target->key.empty() ? target->root : target->root + "\\" + target->key;
    if (auto stop = render_key(registry, view, *target, target->key, shown, 0, body)) return fail(*stop);
    const std::string bytes = "\xFF\xFE" + utf16le_bytes(body);

    FileSystem& fs = context.machine.fs();
    std::string file = positional[1];
    SpawnResult r;
    r.exit_code = 0;
    try {
        if (!is_absolute(file)) {
            file = path::join(request.working_directory.empty() ? fs.current_directory() : request.working_directory,
                              file);
        }
        const FileStat existing = fs.stat_nofollow(file);
        if (existing.exists) {
            if (existing.is_directory) return fail(&Rendering::denied);
            if (!overwrite) {
                // The question goes to the console; an answer other than yes leaves the file.
                std::string question = text.overwrite;
                question.replace(question.find("%s"), 2, file);
                r.out = encode(question);
                const std::string answer = fold(request.stdin_data.substr(0, 1));
                if (answer != "y" && answer != "s") {
                    r.out += encode(std::string(" ") + text.cancelled + "\r\n");
                    r.exit_code = 1;  // nothing was exported
                    return r;
                }
                r.out += "\r\n";
            }
            fs.remove_nofollow(file);
        }
        auto out = fs.create_exclusive(file);
        out->write(bytes);
        out->sync();
        out->close();
    } catch (const FsError& e) {
        SpawnResult failed = fail(write_failure(e.code()));
        failed.out = r.out;
        return failed;
    }
    r.out += encode(std::string(text.done) + "\r\n");
    return r;
}

}  // namespace

void register_reg(ToolTable& table) { table.add("reg.exe", run_reg); }

}  // namespace velqora::platform::sim
