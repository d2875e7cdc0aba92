/*
 * Runs one PowerShell query for disks, physical disks and lettered partitions, then works out
 * which physical medium lies behind each drive letter. collect runs the request from
 * query_request, parses its output and hands it to normalize; a failure goes the same way as a
 * small object holding one error, so callers get the same shape in both cases. normalize takes
 * input of any kind and starts each letter as unconfirmed, filling in a medium only after its
 * chain of checks has passed. profile_summary later boils such an inventory down to one tier.
 */
#include "velqora/services/diagnostics/storage_inventory.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/config.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::storage_inventory {

namespace {

using text::characters;
using text::cut_characters;
using text::fold_ascii;
using text::strip_bom;
using text::trim_ascii;

// After the shared prelude. The three classes are read through CIM and every value is the
// class's raw property (PSBase.CimInstanceProperties): the Storage module's script properties
// render MediaType and BusType as text ("SSD", "NVMe"), which an [int] cannot take, and they apply
// to these objects as soon as the module is loaded in the session. Remove-TypeData keeps Windows
// PowerShell 5.1 from writing a nested array as {"value", "Count"}.
constexpr std::string_view QUERY_TEXT = R"ps(Microsoft.PowerShell.Utility\Remove-TypeData System.Array -ErrorAction SilentlyContinue
$limits = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
$storage = 'root/Microsoft/Windows/Storage'
$errors = [Collections.Generic.List[string]]::new()
$disks = @()
$physical = @()
$partitions = @()
try {
    $disks = @(CimCmdlets\Get-CimInstance -Namespace $storage -ClassName MSFT_Disk | Microsoft.PowerShell.Utility\Select-Object -First ([int]$limits.disks) | Microsoft.PowerShell.Core\ForEach-Object {
        $p = $_.PSBase.CimInstanceProperties
        [pscustomobject]@{ Number = $p['Number'].Value; UniqueId = $p['UniqueId'].Value; Size = $p['Size'].Value; BusType = $p['BusType'].Value; FriendlyName = $p['FriendlyName'].Value }
    })
} catch { $errors.Add('disks') }
try {
    $physical = @(CimCmdlets\Get-CimInstance -Namespace $storage -ClassName MSFT_PhysicalDisk | Microsoft.PowerShell.Utility\Select-Object -First ([int]$limits.physical) | Microsoft.PowerShell.Core\ForEach-Object {
        $p = $_.PSBase.CimInstanceProperties
        [pscustomobject]@{ UniqueId = $p['UniqueId'].Value; Size = $p['Size'].Value; MediaType = $p['MediaType'].Value; FriendlyName = $p['FriendlyName'].Value }
    })
} catch { $errors.Add('physical') }
try {
    $partitions = @(CimCmdlets\Get-CimInstance -Namespace $storage -ClassName MSFT_Partition | Microsoft.PowerShell.Core\Where-Object { [string]$_.PSBase.CimInstanceProperties['DriveLetter'].Value -match '^[A-Za-z]$' } | Microsoft.PowerShell.Utility\Select-Object -First ([int]$limits.partitions) | Microsoft.PowerShell.Core\ForEach-Object {
        $p = $_.PSBase.CimInstanceProperties
        [pscustomobject]@{ drive = [string]$p['DriveLetter'].Value; DiskNumber = $p['DiskNumber'].Value }
    })
} catch { $errors.Add('partitions') }
Microsoft.PowerShell.Utility\ConvertTo-Json -Depth 4 -Compress -InputObject ([pscustomobject]@{ disks = $disks; physical = $physical; partitions = $partitions; errors = @($errors) })
)ps";
// A missing member and a value whole_up_to turns down both come back empty, so callers treat them
// alike.
std::optional<std::uint64_t> member_number(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? std::nullopt : diagnosis::whole_up_to(*it, MAX_NUMBER);
}

// A list member cut to MAX_LIST elements; anything else is empty.
Json list_of(const Json& query, const char* name) {
    // The elements are copied, so the returned list stands on its own and normalize can keep
    // pointers into it while it works.
    Json out = Json::array();
    const auto it = query.find(name);
    if (it == query.end() || !it->is_array()) return out;
    const std::size_t n = std::min(it->size(), MAX_LIST);
    for (std::size_t i = 0; i < n; ++i) out.push_back((*it)[i]);
    return out;
}

// Trimmed and folded so that the two classes can be compared: " AB1 " and "ab1" are one identity.
// An over-long text is refused rather than cut, since two different ones could become equal once
// shortened.
std::optional<std::string> identity(const Json& object) {
    const auto it = object.find("UniqueId");
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const std::string id = trim_ascii(it->get<std::string>());
    if (id.empty() || characters(id) > MAX_UNIQUE_ID) return std::nullopt;
    return fold_ascii(id);
}

// Accepts the bus as a whole number or as text, because normalize takes any decoded value and not
// just the raw numbers the script asks for. A missing bus, or one of another kind, answers false
// and so does not by itself stop a confirmation.
bool virtual_bus(const Json& disk) {
    const auto it = disk.find("BusType");
    if (it == disk.end()) return false;
    if (jsonutil::is_whole(*it)) {
        // An empty n equals none of the four numbers, so a number whole_up_to refuses counts as
        // not virtual.
        const auto n = diagnosis::whole_up_to(*it);
        return n == 8u || n == 14u || n == 15u || n == 16u;
    }
    if (it->is_string()) {
        const std::string bus = fold_ascii(trim_ascii(it->get<std::string>()));
        return bus == "raid" || bus == "virtual" || bus == "file backed virtual" || bus == "storage spaces" ||
               bus == "spaces";
    }
    return false;
}

// Both pointers refer to string literals, so a Media can be copied and returned freely.
struct Media {
    const char* type;
    const char* label;
};

// Only the whole numbers 3, 4 and 5 give a medium. Any other number, and a text such as "SSD",
// gives none, which leaves the volume unconfirmed.
std::optional<Media> media_of(const Json& physical) {
    const auto it = physical.find("MediaType");
    if (it == physical.end() || !jsonutil::is_whole(*it)) return std::nullopt;
    if (*it == 3) return Media{"hdd", "HDD"};
    if (*it == 4) return Media{"ssd", "SSD"};
    if (*it == 5) return Media{"scm", "Memória persistente"};
    return std::nullopt;
}

// The state every row starts in. normalize overwrites the other four members together on success,
// so "volume" is the only one that is the same either way.
Json unconfirmed_row(const std::string& letter) {
    return Json{{"volume", letter + ":"},
                {"media_type", "unknown"},
                {"label", std::string(UNCONFIRMED_LABEL)},
                {"disk_name", Json()},
                {"reason", std::string(UNCONFIRMED_REASON)}};
}

// An input for normalize, not a finished inventory: with no lists in it, normalize yields no
// volumes, "complete" false and this one error.
Json failed(const char* key) { return Json{{"errors", Json::array({key})}}; }

}  // namespace

platform::ScriptRequest query_request() {
    // The script reads these members as $limits.disks, $limits.physical and $limits.partitions, so
    // the names here and there must change together. A limit raised above MAX_LIST would have no
    // effect beyond it, since list_of cuts each list again.
    auto request = platform::script_request(
        STORAGE_SCRIPT, QUERY_TEXT, Json{{"disks", MAX_DISKS}, {"physical", MAX_PHYSICAL}, {"partitions", MAX_PARTITIONS}});
    request.timeout_seconds = config::SUBPROCESS_TIMEOUT_S;
    // One byte past what MAX_OUTPUT characters can take, so a longer output is seen as such.
    request.max_output_bytes = MAX_OUTPUT * 4 + 4;
    return request;
}

namespace {
// Constructed during static initialization. The lambda calls query_request, as collect does, so
// the registered request and the one that is run cannot drift apart.
const platform::ScriptRegistration QUERY_REGISTRATION(STORAGE_SCRIPT, [] { return std::vector{query_request()}; });
}  // namespace

Json normalize(const Json& query) {
    // Static so that the reference q stays valid when the input is no object; the rest then sees
    // an object without members and needs no special case.
    static const Json EMPTY = Json::object();
    const Json& q = query.is_object() ? query : EMPTY;
    const Json disks = list_of(q, "disks");
    const Json physical = list_of(q, "physical");
    const Json partitions = list_of(q, "partitions");
    Json errors = Json::array();
    // Entries that are not strings are dropped and at most MAX_ERRORS stay. One kept error is
    // enough to leave every volume unconfirmed further down, whichever list it came from.
    for (const auto& e : list_of(q, "errors")) {
        if (e.is_string() && errors.size() < MAX_ERRORS) errors.push_back(e);
    }

    // A multimap, so that two disks reporting the same number both stay visible and can be
    // recognised as ambiguous. The pointers lead into `disks`, which must not change while they
    // are in use.
    std::multimap<std::uint64_t, const Json*> by_number;
    for (const auto& d : disks) {
        if (!d.is_object()) continue;
        if (const auto n = member_number(d, "Number")) by_number.emplace(*n, &d);
    }
    // The upper-case text of a partition's letter, as Windows reports it.
    const auto drive_of = [](const Json& p) -> std::optional<std::string> {
        if (!p.is_object()) return std::nullopt;
        const auto it = p.find("drive");
        if (it == p.end() || !it->is_string()) return std::nullopt;
        std::string d = it->get<std::string>();
        for (auto& c : d) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return d;
    };
    // The set removes repeats and sorts the rows by letter. A letter held by two partitions still
    // gets one row, but the count taken below keeps it unconfirmed.
    std::set<std::string> letters;
    for (const auto& p : partitions) {
        const auto d = drive_of(p);
        if (d && d->size() == 1 && (*d)[0] >= 'A' && (*d)[0] <= 'Z') letters.insert(*d);
    }

    Json volumes = Json::array();
    bool all_confirmed = true;
    for (const auto& letter : letters) {
        Json row = unconfirmed_row(letter);
        // Writes to `row` only after the last check has passed, so an early false leaves the
        // unconfirmed row whole.
        const auto confirm = [&]() -> bool {
            std::size_t count = 0;
            std::set<std::uint64_t> numbers;
            for (const auto& p : partitions) {
                if (drive_of(p) != letter) continue;
                ++count;
                if (const auto n = member_number(p, "DiskNumber")) numbers.insert(*n);
            }
            // Two partitions with one letter fail on the count, and a single partition without a
            // usable DiskNumber fails on the empty set. This must come before numbers.begin() is
            // read.
            if (count != 1 || numbers.size() != 1) return false;
            const auto [first, last] = by_number.equal_range(*numbers.begin());
            // An empty range means no such disk, a longer one means several. Emptiness is tested
            // first because std::next may not step past the end.
            if (first == last || std::next(first) != last) return false;
            const Json& disk = *first->second;
            const auto id = identity(disk);
            const auto size = member_number(disk, "Size");
            std::vector<const Json*> matching;
            // Without an identity, or with a missing or zero size, `matching` stays empty and the
            // check on its size below refuses the volume.
            if (id && size && *size > 0) {
                for (const auto& ph : physical) {
                    if (!ph.is_object() || identity(ph) != id) continue;
                    const auto s = ph.find("Size");
                    if (s != ph.end() && jsonutil::is_whole(*s) && *s == *size) matching.push_back(&ph);
                }
            }
            // The disk itself is among those counted, so 1 means that no other disk shares its
            // identity. With two disks under the same id, a single matching physical disk would
            // not tell which of them it belongs to.
            const bool unique =
                id && std::count_if(disks.begin(), disks.end(),
                                    [&](const Json& d) { return d.is_object() && identity(d) == id; }) == 1;
            if (matching.size() != 1 || !unique || virtual_bus(disk) || !errors.empty()) return false;
            const auto media = media_of(*matching.front());
            if (!media) return false;
            row["media_type"] = media->type;
            row["label"] = media->label;
            const auto name = matching.front()->find("FriendlyName");
            // A missing name is no reason to refuse the volume: the medium is confirmed and the
            // name stays null.
            row["disk_name"] = name != matching.front()->end() && name->is_string()
                                   ? Json(cut_characters(name->get<std::string>(), MAX_DISK_NAME))
                                   : Json();
            row["reason"] = std::string(CONFIRMED_REASON);
            return true;
        };
        if (!confirm()) all_confirmed = false;
        volumes.push_back(std::move(row));
    }
    // Worked out before the return moves `volumes` and `errors` away. An inventory without volumes
    // is not complete, even when nothing failed.
    const bool complete = !volumes.empty() && all_confirmed && errors.empty();
    return Json{{"volumes", std::move(volumes)}, {"complete", complete},          {"errors", std::move(errors)},
                {"source", std::string(SOURCE)}, {"read_only", true},            {"note", std::string(NOTE)}};
}

Json collect(platform::Platform& platform, WriterTracking& tracking) {
    const call_steps::Step step;
    if (!platform.system_info().is_windows()) return normalize(failed("windows_only"));
    try {
        const auto r = winutil::run_script(platform, tracking, query_request());
        // Output over the limit is refused as a whole rather than cut, as cut JSON could not be
        // parsed. UTF-8 takes at most four bytes a character, so the request's 262148 bytes have
        // room for 65537 characters, one more than MAX_OUTPUT.
        if (r.exit_code != 0 || characters(r.output) > MAX_OUTPUT) return normalize(failed("query_failed"));
        return normalize(jsonutil::parse(strip_bom(r.output)));
    } catch (const std::exception& e) {
        // Logs the kind of error, not its message. Output that is not valid JSON also ends here,
        // because parse throws inside the same try.
        logging::get("velqora.diagnosis")->debug("Inventário de armazenamento falhou ({}).", diagnosis::error_kind(e));
        return normalize(failed("query_failed"));
    }
}

Json profile_summary(const Json& inventory) {
    std::set<std::string> types;
    std::size_t confirmed = 0;
    std::size_t rows = 0;
    if (inventory.is_object()) {
        const auto volumes = inventory.find("volumes");
        if (volumes != inventory.end() && volumes->is_array()) {
            for (const auto& v : *volumes) {
                // Counted before the row is examined, so a malformed row still keeps "complete"
                // false.
                ++rows;
                if (!v.is_object()) continue;
                const auto m = v.find("media_type");
                if (m == v.end() || !m->is_string()) continue;
                const std::string type = m->get<std::string>();
                if (type == "ssd" || type == "hdd" || type == "scm") {
                    types.insert(type);
                    ++confirmed;
                }
            }
        }
    }
    // With C: on "ssd", D: on "hdd" and E: "unknown", there are three rows, two confirmed and two
    // types: the tier is "mixed" and "complete" is false. Were D: also "ssd", the tier would be
    // "ssd", still not complete.
    const std::string tier = types.empty() ? "unknown" : types.size() > 1 ? "mixed" : *types.begin();
    return Json{{"tier", tier},
                {"confirmed_volumes", confirmed},
                {"complete", rows > 0 && confirmed == rows},
                {"note", std::string(SUMMARY_NOTE)}};
}

}  // namespace velqora::services::storage_inventory
