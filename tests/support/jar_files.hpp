#pragma once
// Small ZIP archives (JAR files) built byte by byte for tests, so that each fault the reader must
// refuse can be planted exactly: a nested or repeated metadata entry, an encryption flag, a size
// that lies, thousands of entries. Python's zipfile lists them in the oracle test.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"

namespace velqora::testing::jars {

struct Item {
    std::string name;
    std::string content;
    bool deflate = true;
    std::uint16_t flags = 0;
    // Declared uncompressed size instead of the true one (a size that lies).
    std::optional<std::uint32_t> declared_size = std::nullopt;
};

inline void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline std::string raw_deflate(const std::string& bytes) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The archive of `items` in order, with a central directory and an end record.
inline std::string archive(const std::vector<Item>& items) {
    std::string out;
    std::string directory;
    for (const auto& item : items) {
        const std::string data = item.deflate ? raw_deflate(item.content) : item.content;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(item.content.data()), static_cast<uInt>(item.content.size())));
        const std::uint32_t size = item.declared_size.value_or(static_cast<std::uint32_t>(item.content.size()));
        const std::uint16_t method = item.deflate ? 8 : 0;
        const auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50u);
        put16(out, 20);
        put16(out, item.flags);
        put16(out, method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(item.name.size()));
        put16(out, 0);
        out += item.name;
        out += data;
        put32(directory, 0x02014b50u);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, item.flags);
        put16(directory, method);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(data.size()));
        put32(directory, size);
        put16(directory, static_cast<std::uint32_t>(item.name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, offset);
        directory += item.name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50u);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(items.size()));
    put16(out, static_cast<std::uint32_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

// fabric.mod.json of a mod.
inline std::string metadata(const std::string& id, const std::string& version, const Json& minecraft = nullptr,
                            const Json& name = nullptr) {
    Json doc{{"schemaVersion", 1}, {"id", id}, {"version", version}};
    if (!name.is_null()) doc["name"] = name;
    if (!minecraft.is_null()) doc["depends"] = Json{{"fabricloader", ">=0.15"}, {"minecraft", minecraft}};
    return doc.dump(2);
}

// A mod's JAR: a class file beside its metadata.
inline std::string mod_jar(const std::string& id, const std::string& version, const Json& minecraft = nullptr) {
    return archive({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"},
                    {"net/example/Mod.class", std::string(300, '\x2a')},
                    {"fabric.mod.json", metadata(id, version, minecraft)}});
}

}  // namespace velqora::testing::jars
