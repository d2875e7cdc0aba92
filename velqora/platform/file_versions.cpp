// The portable version resource reader: the PE headers, the resource section's directory down to
// the first RT_VERSION entry, and the fixed file information in that entry's root block.
#include "velqora/platform/file_versions.hpp"

#include <algorithm>
#include <exception>

#include "velqora/platform/filesystem.hpp"

namespace velqora::platform {

namespace {

// Bytes read from the PE signature on. The section headers must fit in them too; one that lies
// beyond ends the search without a version.
constexpr std::size_t MAX_PE_HEADER_BYTES = 4096;
// The resource section is read into memory whole, so its declared size is capped, at 64 MiB.
constexpr std::size_t MAX_RESOURCE_SECTION_BYTES = 64u << 20;
constexpr std::uint16_t RT_VERSION = 16;

// Reads a little-endian number of up to four bytes: 34 12 gives 0x1234. It does not check bounds,
// so callers go through Bytes.
std::uint32_t le(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < width; ++i)
        out |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return out;
}

// A bounds-checked view of file data, where a read past the end gives nullopt. It does not own the
// data, so the string behind it must outlive it.
struct Bytes {
    std::string_view data;
    // Subtracting instead of adding `at` and `length` keeps huge offsets from wrapping round and
    // passing the check.
    bool has(std::size_t at, std::size_t length) const { return at <= data.size() && length <= data.size() - at; }
    std::optional<std::uint32_t> u16(std::size_t at) const {
        if (!has(at, 2)) return std::nullopt;
        return le(data, at, 2);
    }
    std::optional<std::uint32_t> u32(std::size_t at) const {
        if (!has(at, 4)) return std::nullopt;
        return le(data, at, 4);
    }
};

// The entry of a resource directory at `dir`: the one with `id`, or the first one when no id is
// asked for. Its offset field (the high bit marks a subdirectory).
std::optional<std::uint32_t> directory_entry(const Bytes& section, std::size_t dir, std::optional<std::uint16_t> id) {
    // The 16-byte directory header ends with two counts, of named and of numbered entries; the
    // 8-byte entries follow directly.
    const auto named = section.u16(dir + 12);
    const auto ids = section.u16(dir + 14);
    if (!named || !ids) return std::nullopt;
    const std::size_t count = *named + *ids;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = dir + 16 + 8 * i;
        const auto name = section.u32(entry);
        const auto offset = section.u32(entry + 4);
        // Also bounds the loop when the counts are false, since it stops at the first entry
        // outside the data.
        if (!name || !offset) return std::nullopt;
        if (!id) return offset;
        // A set high bit means that the entry is named by a string, so its low bits must not be
        // compared with an id.
        if ((*name & 0x80000000u) == 0 && *name == *id) return offset;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> fixed_info_version(std::string_view fixed) {
    const Bytes info{fixed};
    // Once the size is checked, the reads below can be dereferenced without a test of their own.
    if (!info.has(0, FIXED_FILE_INFO_BYTES) || *info.u32(0) != FIXED_FILE_INFO_SIGNATURE) return std::nullopt;
    const std::uint32_t ms = *info.u32(8);
    const std::uint32_t ls = *info.u32(12);
    // Each 32-bit word holds two parts, high half first: 0x000A0000 and 0x4A610001 give
    // "10.0.19041.1".
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
           std::to_string(ls & 0xFFFF);
}

std::optional<std::string> fixed_file_version(std::string_view version_info) {
    if (version_info.size() > MAX_VERSION_INFO_BYTES) return std::nullopt;
    const Bytes block{version_info};
    constexpr std::string_view KEY = "VS_VERSION_INFO";
    const auto length = block.u16(0);
    const auto value_length = block.u16(2);
    if (!length || !value_length || *value_length < FIXED_FILE_INFO_BYTES) return std::nullopt;
    // The loop runs one step past the key to check its terminating zero as well, so a longer name
    // with the same beginning is refused.
    for (std::size_t i = 0; i <= KEY.size(); ++i) {
        const auto unit = block.u16(6 + 2 * i);
        if (!unit || *unit != (i < KEY.size() ? static_cast<unsigned char>(KEY[i]) : 0u)) return std::nullopt;
    }
    // The value starts at the next multiple of four after the key: 6 + 2 * 16 is 38, rounded up to
    // 40.
    const std::size_t value = (6 + 2 * (KEY.size() + 1) + 3) & ~std::size_t{3};
    // The fixed information must fit both in the bytes at hand and in the length that the block
    // declares for itself.
    if (!block.has(value, FIXED_FILE_INFO_BYTES) || *length < value + FIXED_FILE_INFO_BYTES) return std::nullopt;
    return fixed_info_version(version_info.substr(value, FIXED_FILE_INFO_BYTES));
}

// Gets the file through `read(offset, length)`, which may return fewer bytes at the end of the
// file. It asks for the DOS header, then the PE headers, then the whole resource section. A
// missing resource and a malformed file both give nullopt.
std::optional<std::string> pe_image_version(const std::function<std::string(std::uint64_t, std::size_t)>& read) {
    const std::string dos = read(0, 64);
    const Bytes dos_bytes{dos};
    if (dos.size() < 64 || dos.compare(0, 2, "MZ") != 0) return std::nullopt;
    // The DOS header keeps the file offset of the PE signature at 0x3C.
    const std::uint32_t nt = *dos_bytes.u32(0x3C);
    const std::string headers = read(nt, MAX_PE_HEADER_BYTES);
    const Bytes h{headers};
    // 24 bytes are the signature and the file header after it. The explicit length of 4 is needed
    // because the signature contains zero bytes.
    if (!h.has(0, 24) || headers.compare(0, 4, std::string_view("PE\0\0", 4)) != 0) return std::nullopt;
    const std::uint32_t sections = *h.u16(6);
    const std::uint32_t optional_size = *h.u16(20);
    const auto magic = h.u16(24);
    if (!magic) return std::nullopt;
    std::size_t directories = 0;
    std::size_t count_at = 0;
    // 0x10B is PE32 and 0x20B is PE32+, whose wider fields move the data directories from 96 to
    // 112 bytes into the optional header. Their count sits in the four bytes just before them.
    if (*magic == 0x10B) {
        directories = 24 + 96;
        count_at = 24 + 92;
    } else if (*magic == 0x20B) {
        directories = 24 + 112;
        count_at = 24 + 108;
    } else {
        return std::nullopt;
    }
    const auto directory_count = h.u32(count_at);
    // Resources are the third directory of eight bytes each, so three entries, or 24 bytes, must
    // lie inside the optional header.
    if (!directory_count || *directory_count < 3 || directories + 24 > 24 + optional_size) return std::nullopt;
    const auto resource_rva = h.u32(directories + 16);
    if (!resource_rva || *resource_rva == 0) return std::nullopt;
    // The section that holds the resource directory.
    const std::size_t table = 24 + optional_size;
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::size_t s = table + 40 * i;
        const auto virtual_size = h.u32(s + 8);
        const auto virtual_address = h.u32(s + 12);
        const auto raw_size = h.u32(s + 16);
        const auto raw_pointer = h.u32(s + 20);
        if (!virtual_size || !virtual_address || !raw_size || !raw_pointer) return std::nullopt;
        // The size in memory and the size in the file can differ because of padding, so the larger
        // one decides whether the address belongs to this section.
        const std::uint32_t span = std::max(*virtual_size, *raw_size);
        // The lower bound is tested first, as the unsigned subtraction would wrap for an address
        // before the section.
        if (*resource_rva < *virtual_address || *resource_rva - *virtual_address >= span) continue;
        if (*raw_size > MAX_RESOURCE_SECTION_BYTES) return std::nullopt;
        const std::string data = read(*raw_pointer, *raw_size);
        const Bytes section{data};
        // Offsets inside the resource tree count from this root, not from the start of the
        // section.
        const std::size_t root = *resource_rva - *virtual_address;
        // The tree has three levels: type, name and language. The first two must lead to
        // subdirectories and the last to a data entry, hence the opposite test of the high bit for
        // the language.
        const auto type = directory_entry(section, root, RT_VERSION);
        if (!type || (*type & 0x80000000u) == 0) return std::nullopt;
        const auto name = directory_entry(section, root + (*type & 0x7FFFFFFFu), std::nullopt);
        if (!name || (*name & 0x80000000u) == 0) return std::nullopt;
        const auto language = directory_entry(section, root + (*name & 0x7FFFFFFFu), std::nullopt);
        if (!language || (*language & 0x80000000u) != 0) return std::nullopt;
        const auto data_rva = section.u32(root + *language);
        const auto data_size = section.u32(root + *language + 4);
        if (!data_rva || !data_size || *data_size == 0 || *data_size > MAX_VERSION_INFO_BYTES) return std::nullopt;
        if (*data_rva < *virtual_address) return std::nullopt;
        // Unlike the tree's offsets, the data entry holds an image address: 0x30A0 in a section at
        // 0x3000 means offset 0xA0.
        const std::size_t at = *data_rva - *virtual_address;
        if (!section.has(at, *data_size)) return std::nullopt;
        return fixed_file_version(section.data.substr(at, *data_size));
    }
    return std::nullopt;
}

std::optional<std::string> portable_file_version(FileSystem& fs, const std::string& path) {
    // Thrown to leave read_chunks early, which has no other way to stop. It does not derive from
    // std::exception, so it cannot be mistaken for a read error.
    struct Done {};
    const auto read = [&](std::uint64_t offset, std::size_t length) {
        std::string out;
        std::uint64_t position = 0;
        try {
            // Each call streams the file from its start again and skips what lies before `offset`.
            fs.read_chunks(path, 65536, [&](std::string_view chunk) {
                const std::uint64_t end = position + chunk.size();
                if (end > offset) {
                    // Only the first chunk that reaches the range is cut at the front: for offset
                    // 70000, the chunk at 65536 is used from byte 4464.
                    const std::size_t from = offset > position ? static_cast<std::size_t>(offset - position) : 0;
                    out.append(chunk.substr(from, std::min<std::size_t>(chunk.size() - from, length - out.size())));
                }
                position = end;
                if (out.size() >= length) throw Done{};
            });
        } catch (const Done&) {
            // the asked range is read
        }
        return out;
    };
    try {
        return pe_image_version(read);
    } catch (const std::exception&) {
        // A file that cannot be read gives the same answer as one without a version.
        return std::nullopt;
    }
}

}  // namespace velqora::platform
