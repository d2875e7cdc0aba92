// The network interfaces' byte counters (GetIfTable2). Apart from the other metrics because the
// IP helper's headers need the Windows sockets headers before windows.h.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <memory>

#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

namespace {

struct TableFree {
    void operator()(MIB_IF_TABLE2* table) const noexcept { FreeMibTable(table); }
};
using Table = std::unique_ptr<MIB_IF_TABLE2, TableFree>;

Table interface_table() {
    MIB_IF_TABLE2* table = nullptr;
    if (GetIfTable2(&table) != NO_ERROR || !table) return nullptr;
    return Table(table);
}

// A filter interface repeats the counts of the interface below it.
bool filter(const MIB_IF_ROW2& row) { return row.InterfaceAndOperStatusFlags.FilterInterface != FALSE; }

std::string alias_of(const MIB_IF_ROW2& row) {
    std::size_t n = 0;
    while (n < IF_MAX_STRING_SIZE && row.Alias[n] != L'\0') ++n;
    return to_utf8(std::wstring_view(row.Alias, n));
}

}  // namespace

std::optional<NetworkCounters> read_network_counters() {
    const Table table = interface_table();
    if (!table) return std::nullopt;
    NetworkCounters total;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IF_ROW2& row = table->Table[i];
        // Loopback carries no traffic of the network.
        if (row.Type == IF_TYPE_SOFTWARE_LOOPBACK || filter(row)) continue;
        total.received_bytes += row.InOctets;
        total.sent_bytes += row.OutOctets;
    }
    return total;
}

std::optional<Listing<InterfaceReading>> read_interfaces(std::size_t max_count) {
    const Table table = interface_table();
    if (!table) return std::nullopt;
    Listing<InterfaceReading> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IF_ROW2& row = table->Table[i];
        if (filter(row)) continue;
        if (out.entries.size() == max_count) {
            out.truncated = true;
            break;
        }
        InterfaceReading reading;
        reading.name = alias_of(row);
        reading.up = row.OperStatus == IfOperStatusUp;
        reading.loopback = row.Type == IF_TYPE_SOFTWARE_LOOPBACK;
        // Bits per second; 0 and the all-ones value mean the adapter names no speed.
        const ULONG64 speed = row.ReceiveLinkSpeed;
        if (speed != 0 && speed != ~ULONG64{0} && speed >= 1000000) reading.link_mbps = speed / 1000000;
        reading.received_bytes = row.InOctets;
        reading.sent_bytes = row.OutOctets;
        out.entries.push_back(std::move(reading));
    }
    return out;
}

}  // namespace velqora::platform::win32
