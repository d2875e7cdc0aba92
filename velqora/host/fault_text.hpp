#pragma once
// The text of a native fault dump, built inside a fault handler: no allocation, no locks, no
// stdio. Shared by the POSIX and Win32 fault hooks.
#include <cstddef>

namespace velqora::fault_hooks {

struct Text {
    char buf[512];
    std::size_t n = 0;
    void add(const char* s) {
        while (*s && n < sizeof buf) buf[n++] = *s++;
    }
    void add(const char* s, std::size_t len) {
        for (std::size_t i = 0; i < len && n < sizeof buf; ++i) buf[n++] = s[i];
    }
    void num(unsigned long long v) {
        char tmp[24];
        int k = 0;
        do {
            tmp[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && k < 24);
        while (k > 0 && n < sizeof buf) buf[n++] = tmp[--k];
    }
    void hex(unsigned long long v, int digits) {
        static const char HEX[] = "0123456789abcdef";
        add("0x");
        for (int i = digits - 1; i >= 0; --i) {
            if (n < sizeof buf) buf[n++] = HEX[(v >> (i * 4)) & 15];
        }
    }
};

}  // namespace velqora::fault_hooks
