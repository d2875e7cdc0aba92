#pragma once
// Portable executables built in memory for the tests that read a file's version resource: the
// bytes a resource compiler and linker would write, with only the parts the reader looks at.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velqora::pe_images {

inline void put_le(std::string& out, std::size_t at, std::uint32_t value, std::size_t width) {
    if (out.size() < at + width) out.resize(at + width, '\0');
    for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A version block as the resource compiler writes it: header, the UTF-16 key, the fixed file
// information with `signature` and the file version a.b.c.d.
inline std::string version_block(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d,
                                 std::uint32_t signature = 0xFEEF04BD, std::string_view key = "VS_VERSION_INFO",
                                 std::uint16_t value_length = 52) {
    std::string out;
    put_le(out, 2, value_length, 2);
    for (std::size_t i = 0; i <= key.size(); ++i) put_le(out, 6 + 2 * i, i < key.size() ? key[i] : 0, 2);
    put_le(out, 40, signature, 4);
    put_le(out, 44, 0x00010000, 4);
    put_le(out, 48, (std::uint32_t{a} << 16) | b, 4);
    put_le(out, 52, (std::uint32_t{c} << 16) | d, 4);
    put_le(out, 40 + 52 - 4, 0, 4);
    put_le(out, 0, static_cast<std::uint32_t>(out.size()), 2);
    return out;
}

// A PE image (PE32+ or PE32) with one resource section holding `block` as its only RT_VERSION
// resource; `resource_type` changes the type id to show that only RT_VERSION is read.
inline std::string pe_image(const std::string& block, bool pe32_plus = true, std::uint32_t resource_type = 16) {
    std::string out(0x200, '\0');
    out[0] = 'M';
    out[1] = 'Z';
    put_le(out, 0x3C, 0x40, 4);
    out.replace(0x40, 4, std::string("PE\0\0", 4));
    const std::uint32_t optional_size = pe32_plus ? 240 : 224;
    put_le(out, 0x40 + 4, pe32_plus ? 0x8664 : 0x14C, 2);
    put_le(out, 0x40 + 6, 1, 2);
    put_le(out, 0x40 + 20, optional_size, 2);
    const std::size_t opt = 0x40 + 24;
    put_le(out, opt, pe32_plus ? 0x20B : 0x10B, 2);
    const std::size_t dirs = opt + (pe32_plus ? 112 : 96);
    put_le(out, opt + (pe32_plus ? 108 : 92), 16, 4);
    std::string section;
    put_le(section, 14, 1, 2);
    put_le(section, 16, resource_type, 4);
    put_le(section, 20, 0x80000000u | 0x18, 4);
    put_le(section, 0x18 + 14, 1, 2);
    put_le(section, 0x18 + 16, 1, 4);
    put_le(section, 0x18 + 20, 0x80000000u | 0x30, 4);
    put_le(section, 0x30 + 14, 1, 2);
    put_le(section, 0x30 + 16, 0x409, 4);
    put_le(section, 0x30 + 20, 0x48, 4);
    put_le(section, 0x48, 0x1000 + 0x58, 4);
    put_le(section, 0x48 + 4, static_cast<std::uint32_t>(block.size()), 4);
    section.resize(0x58);
    section += block;
    put_le(out, dirs + 16, 0x1000, 4);
    put_le(out, dirs + 20, static_cast<std::uint32_t>(section.size()), 4);
    const std::size_t table = opt + optional_size;
    out.replace(table, 5, ".rsrc");
    put_le(out, table + 8, static_cast<std::uint32_t>(section.size()), 4);
    put_le(out, table + 12, 0x1000, 4);
    put_le(out, table + 16, static_cast<std::uint32_t>(section.size()), 4);
    put_le(out, table + 20, 0x200, 4);
    out.resize(0x200);
    return out + section;
}

inline std::string exe(const std::string& version) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(version.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return pe_image(version_block(a, b, c, d));
}

}  // namespace velqora::pe_images
