// The network interfaces' byte counters (GetIfTable2). Apart from the other metrics because the
// IP helper's headers need the Windows sockets headers before windows.h.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "velqora/platform/win32/win32_platform.hpp"

namespace velqora::platform::win32 {

std::optional<NetworkCounters> read_network_counters() {
    MIB_IF_TABLE2* table = nullptr;
    if (GetIfTable2(&table) != NO_ERROR || !table) return std::nullopt;
    NetworkCounters total;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IF_ROW2& row = table->Table[i];
        // Loopback carries no traffic of the network, and a filter interface repeats the counts
        // of the interface below it.
        if (row.Type == IF_TYPE_SOFTWARE_LOOPBACK || row.InterfaceAndOperStatusFlags.FilterInterface) continue;
        total.received_bytes += row.InOctets;
        total.sent_bytes += row.OutOctets;
    }
    FreeMibTable(table);
    return total;
}

}  // namespace velqora::platform::win32
