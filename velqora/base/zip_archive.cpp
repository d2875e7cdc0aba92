/*
 * Reads a ZIP held in memory in two stages. entries() finds the end record near the tail, walks
 * the central directory it points at and returns one Entry per header; read() takes such an Entry,
 * checks it against its local header and returns the content, copied or inflated. Neither stage
 * keeps anything between calls, so both must be given the same archive bytes. A refusal leaves
 * through fail() as an ArchiveError, and no partly read list or content is returned.
 */
#include "velqora/base/zip_archive.hpp"

#include <zlib.h>

#include <limits>

namespace velqora::zip_archive {

namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50u;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50u;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50u;
constexpr std::size_t END_BYTES = 22;
constexpr std::size_t CENTRAL_BYTES = 46;
constexpr std::size_t LOCAL_BYTES = 30;
constexpr std::size_t MAX_COMMENT = 0xFFFF;

[[noreturn]] void fail(const std::string& what) { throw ArchiveError("zip: " + what); }

// Little-endian: the bytes 0x50 0x4b give 0x4b50. Each byte passes through unsigned char, since a
// signed char of 0x80 or more would fill the upper bits with ones. There is no bounds check here;
// callers first make sure that the bytes exist.
std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

// The upper half is widened before the shift, because a promoted int would overflow for halves
// from 0x8000 up. Halves 0x4b50 and 0x0605 give 0x06054b50.
std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

// Filled by end_record(), which returns it only when directory + directory_size equals `at`, so
// the whole directory lies inside the archive.
struct End {
    std::size_t at = 0;
    std::size_t count = 0;
    std::size_t directory = 0;
    std::size_t directory_size = 0;
};

// The last end record whose comment fits inside the archive, as Python's zipfile finds it.
End end_record(std::string_view archive) {
    if (archive.size() < END_BYTES) fail("too short for an end record");
    // The last place where a 22-byte record still fits. An archive of 100 bytes is searched from
    // 78 down to 0; a longer one at most 65535 bytes further back, the longest comment a 16-bit
    // length can state.
    const std::size_t last = archive.size() - END_BYTES;
    const std::size_t first = last > MAX_COMMENT ? last - MAX_COMMENT : 0;
    // The comparison comes before the decrement, so the body sees `last` first and `first` last,
    // and never an index wrapped below 0.
    for (std::size_t at = last + 1; at-- > first;) {
        if (u32(archive, at) != END_SIGNATURE) continue;
        // The signature can also occur by chance inside a comment or data, so a candidate whose
        // comment would overrun the archive is passed over. Once one gets past this test, a later
        // mismatch is an error and the search does not go on.
        if (at + END_BYTES + u16(archive, at + 20) > archive.size()) continue;
        End end;
        end.at = at;
        const std::uint16_t disk = u16(archive, at + 4);
        const std::uint16_t directory_disk = u16(archive, at + 6);
        const std::uint16_t on_disk = u16(archive, at + 8);
        const std::uint16_t total = u16(archive, at + 10);
        const std::uint32_t size = u32(archive, at + 12);
        const std::uint32_t offset = u32(archive, at + 16);
        if (disk != 0 || directory_disk != 0 || on_disk != total) fail("multi-disk archive");
        // All-ones values are markers that the real number stands in a ZIP64 record, so they must
        // not be used as counts or offsets.
        if (total == 0xFFFFu || size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) fail("ZIP64 archive");
        // The directory ends where the end record starts: nothing prepended, nothing between.
        if (static_cast<std::uint64_t>(offset) + size != at) fail("central directory out of place");
        end.count = total;
        end.directory = offset;
        end.directory_size = size;
        return end;
    }
    fail("no end record");
}

}  // namespace

std::vector<Entry> entries(std::string_view archive, std::size_t max_entries) {
    const End end = end_record(archive);
    if (end.count > max_entries) fail("too many entries declared");
    std::vector<Entry> out;
    std::size_t at = end.directory;
    // This is where the end record starts, so any read below `stop` stays inside the archive.
    const std::size_t stop = end.directory + end.directory_size;
    while (at < stop) {
        // Counts the headers really met, since the declared count may be lower than what the
        // directory holds.
        if (out.size() >= max_entries) fail("too many entries");
        // The remaining length is tested first: u32() must not run on a cut header.
        if (stop - at < CENTRAL_BYTES || u32(archive, at) != CENTRAL_SIGNATURE) fail("bad central header");
        Entry e;
        e.flags = u16(archive, at + 8);
        e.method = u16(archive, at + 10);
        e.crc = u32(archive, at + 16);
        const std::uint32_t compressed = u32(archive, at + 20);
        const std::uint32_t size = u32(archive, at + 24);
        const std::size_t name_len = u16(archive, at + 28);
        const std::size_t extra_len = u16(archive, at + 30);
        const std::size_t comment_len = u16(archive, at + 32);
        const std::uint32_t offset = u32(archive, at + 42);
        if (compressed == 0xFFFFFFFFu || size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) fail("ZIP64 entry");
        // At least 46, so each pass moves forward and the walk ends.
        const std::size_t length = CENTRAL_BYTES + name_len + extra_len + comment_len;
        if (stop - at < length) fail("central header cut");
        e.name.assign(archive.substr(at + CENTRAL_BYTES, name_len));
        e.compressed_size = compressed;
        e.size = size;
        e.header_offset = offset;
        // Local headers come before the directory; read() checks the rest of what the offset
        // points at.
        if (e.header_offset >= end.directory) fail("local header out of place");
        out.push_back(std::move(e));
        at += length;
    }
    if (out.size() != end.count) fail("entry count differs from the end record");
    return out;
}

std::string read(std::string_view archive, const Entry& entry, std::size_t max_bytes) {
    if (entry.encrypted()) fail("encrypted entry");
    if (entry.method != 0 && entry.method != 8) fail("unsupported method");
    const std::uint64_t at = entry.header_offset;
    // The first comparison keeps the subtraction from wrapping, and the second keeps u32() inside
    // the archive.
    if (at > archive.size() || archive.size() - at < LOCAL_BYTES || u32(archive, at) != LOCAL_SIGNATURE) {
        fail("bad local header");
    }
    const std::uint16_t flags = u16(archive, at + 6);
    const std::uint16_t method = u16(archive, at + 8);
    const std::size_t name_len = u16(archive, at + 26);
    const std::size_t extra_len = u16(archive, at + 28);
    // Bits 0 and 6 again, this time from the local header; encrypted() saw only the directory's
    // flags.
    if ((flags & 0x0041u) != 0) fail("encrypted entry");
    if (method != entry.method) fail("local method differs");
    // The local extra field may differ in length from the directory's, so the start of the data
    // follows from the local lengths.
    const std::uint64_t data = at + LOCAL_BYTES + name_len + extra_len;
    if (data > archive.size() || archive.substr(at + LOCAL_BYTES, name_len) != entry.name) fail("local name differs");
    if (archive.size() - data < entry.compressed_size) fail("data outside the archive");
    const std::string_view input = archive.substr(data, entry.compressed_size);

    std::string out;
    if (entry.method == 0) {
        if (input.size() > max_bytes) fail("entry too large");
        out.assign(input);
    } else {
        z_stream zs{};
        // Negative window bits select raw deflate, without the zlib header and trailer that ZIP
        // entries do not carry.
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) fail("inflateInit2");
        // One byte more than allowed tells an entry that inflates past the bound.
        out.resize(max_bytes + 1);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        zs.avail_in = static_cast<uInt>(input.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        // inflate() leaves Z_OK at the end of the stream, on broken data, or when it can make no
        // progress for lack of input or room, so the loop also ends on a cut stream.
        int rc = Z_OK;
        while (rc == Z_OK) rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = out.size() - zs.avail_out;
        inflateEnd(&zs);
        // With a bound of 100 the buffer holds 101 bytes: 100 produced passes, 101 is refused.
        if (produced > max_bytes) fail("entry inflates past its bound");
        if (rc != Z_STREAM_END) fail("deflate stream broken or cut");
        out.resize(produced);
    }
    if (out.size() != entry.size) fail("size differs from the declared one");
    const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    if (static_cast<std::uint32_t>(crc) != entry.crc) fail("CRC-32 differs");
    return out;
}

}  // namespace velqora::zip_archive
