#pragma once
// A small reader of ZIP archives (JAR files) held in memory: the central directory and the content
// of one entry, stored or deflated, over zlib. Nothing the archive declares is trusted on its own:
// every offset and length is held to the archive's bytes, an entry's content is inflated only up
// to the caller's bound and must then match its declared size and CRC-32, and an encrypted entry
// is never read. Multi-disk and ZIP64 archives are refused (a bounded reader of a few thousand
// entries never needs them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/errors.hpp"

namespace velqora::zip_archive {

// The archive cannot be read as a plain ZIP within the bounds; its text is for the log.
class ArchiveError : public InternalError {
public:
    using InternalError::InternalError;
};

struct Entry {
    std::string name;  // the bytes of its name as stored
    std::uint16_t flags = 0;
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;  // declared uncompressed size
    std::uint64_t header_offset = 0;

    // The traditional or the strong encryption flag.
    bool encrypted() const { return (flags & 0x0001u) != 0 || (flags & 0x0040u) != 0; }
};

// The entries of the central directory in their stored order. ArchiveError when no end record is
// found, the directory lies outside the archive, an entry header is cut or malformed, the counts
// disagree, or there are more than `max_entries` entries (found while walking, whatever the end
// record says).
std::vector<Entry> entries(std::string_view archive, std::size_t max_entries);

// The content of `entry` (one of entries(archive)), at most `max_bytes` of it. ArchiveError when
// it is encrypted, uses another method than stored or deflated, its local header disagrees with
// the directory, its data lies outside the archive, it inflates to more than `max_bytes`, or what
// it gives differs from its declared size or CRC-32.
std::string read(std::string_view archive, const Entry& entry, std::size_t max_bytes);

}  // namespace velqora::zip_archive
