/*
 * Stands in for the platform interfaces with state held in memory, so that storage code runs the
 * same way each time. Files and folders live in one map keyed by normalised path; file handles
 * write back into that map through the file system, and armed faults are checked before an
 * operation changes anything. The platform object owns the clock, random source, environment and
 * file system, and its checkpoint hook can copy the map, throw or call back into the test. A
 * copied map can later be restored to play the state after an interruption.
 */
#pragma once
// A small in-memory Windows file system and platform for storage tests: every operation can be
// made to fail, stat calls are recorded, and the state at a checkpoint can be kept as the
// picture a crash would leave behind.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "velqora/platform/platform.hpp"

namespace velqora::testing {

class MemoryFileSystem : public platform::FileSystem {
public:
    struct Node {
        std::string name;  // as first created, for listings
        bool directory = false;
        bool symlink = false;
        std::uint32_t attributes = 0;
        std::string data;
    };
    using Image = std::map<std::string, Node>;

    struct Fault {
        std::string op;    // create, write, sync, close, replace, rename, remove, read, list, mkdir, stat
        std::string path;  // exact path, or a prefix ending in '*'
        platform::FsErrc code = platform::FsErrc::other;
        // Number of matching calls to fail: 2 makes two calls throw and lets the third through.
        int count = 1;
    };

    // The root is seeded because new nodes need an existing parent. No other drive has one, so
    // creating folders on D: ends in not_found.
    MemoryFileSystem() { nodes_[key("C:\\")] = Node{"C:", true, false, platform::ATTR_DIRECTORY, {}}; }

    // -- test helpers --
    static std::string key(std::string_view path) {
        // Makes spellings of one path equal, as lookups on Windows ignore case: "C:/Work/" and
        // "c:\\WORK" both become "c:\\work". A drive root keeps its backslash, and a bare "C:"
        // gains one.
        std::string k(path);
        std::replace(k.begin(), k.end(), '/', '\\');
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        while (k.size() > 3 && k.back() == '\\') k.pop_back();
        if (k.size() == 2 && k[1] == ':') k += '\\';
        return k;
    }
    static std::string parent_key(const std::string& k) {
        const auto pos = k.find_last_of('\\');
        if (pos == std::string::npos) return {};
        // Position 2 is the backslash after the drive colon, which belongs to the root: "c:\\work"
        // gives "c:\\", not "c:". The root is therefore its own parent.
        if (pos == 2) return k.substr(0, 3);
        return k.substr(0, pos);
    }
    static std::string leaf(std::string_view path) { return platform::path::file_name(path); }

    // Creates missing parents through create_directories, so an armed mkdir fault can fire here
    // too. The node is then stored directly, without create, write or close faults, and takes the
    // place of an earlier file.
    void put_file(const std::string& path, std::string data) {
        create_directories(platform::path::parent(path));
        Node n;
        n.name = leaf(path);
        n.attributes = platform::ATTR_ARCHIVE;
        n.data = std::move(data);
        nodes_[key(path)] = std::move(n);
    }
    void put_dir(const std::string& path) { create_directories(path); }
    // Adds attribute bits to those already set but assigns the symlink flag, so a second call
    // without the third argument clears it. The path must exist, otherwise at() throws
    // std::out_of_range.
    void mark(const std::string& path, std::uint32_t attributes, bool symlink = false) {
        auto& n = nodes_.at(key(path));
        n.attributes |= attributes;
        n.symlink = symlink;
    }
    std::optional<std::string> content(const std::string& path) const {
        auto it = nodes_.find(key(path));
        if (it == nodes_.end() || it->second.directory) return std::nullopt;
        return it->second.data;
    }
    bool exists(const std::string& path) const { return nodes_.count(key(path)) != 0; }
    // Names directly inside a folder, sorted.
    std::vector<std::string> names(const std::string& folder) const {
        std::vector<std::string> out;
        const auto k = key(folder);
        for (const auto& [nk, n] : nodes_) {
            // The root is its own parent, so without the first test it would be listed inside
            // itself.
            if (nk != k && parent_key(nk) == k) out.push_back(n.name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void arm(Fault f) { faults_.push_back(std::move(f)); }
    const Image& image() const { return nodes_; }
    // Replaces only the nodes; armed faults, the stat log and the current directory stay as they
    // are.
    void restore(Image image) { nodes_ = std::move(image); }
    std::vector<std::string> stat_log;

    // -- FileSystem --
    std::optional<std::string> known_folder(platform::KnownFolder) override { return std::nullopt; }
    std::string current_directory() override { return cwd; }

    platform::FileStat stat_nofollow(const std::string& path) override {
        // Logged before the fault check, so calls that fail are recorded too, with the path as the
        // caller spelled it.
        stat_log.push_back(path);
        fire("stat", path);
        platform::FileStat st;
        // Relative paths are resolved against cwd for the lookup only; the log and the fault check
        // above see the unresolved path.
        const auto resolved = platform::path::is_windows_absolute(path) ? path : platform::path::join(cwd, path);
        auto it = nodes_.find(key(resolved));
        // A missing path is an answer here, not an error: the untouched FileStat is returned,
        // whereas read_file and list throw not_found.
        if (it == nodes_.end()) return st;
        st.exists = true;
        st.is_directory = it->second.directory;
        st.is_symlink = it->second.symlink;
        // The reparse bit is derived from the symlink flag, so a node marked as a symlink reports
        // it even when its stored attributes lack it.
        st.attributes = it->second.attributes | (it->second.symlink ? platform::ATTR_REPARSE_POINT : 0u);
        st.size = it->second.data.size();
        return st;
    }
    std::string read_file(const std::string& path, std::size_t max_bytes) override {
        fire("read", path);
        auto it = nodes_.find(key(path));
        if (it == nodes_.end()) throw platform::FsError(platform::FsErrc::not_found, path);
        if (it->second.directory) throw platform::FsError(platform::FsErrc::is_a_directory, path);
        // The limit is inclusive: with max_bytes 10, a file of 10 bytes is returned and one of 11
        // throws. Content is never cut short.
        if (it->second.data.size() > max_bytes) throw platform::FsError(platform::FsErrc::too_large, path);
        return it->second.data;
    }
    std::unique_ptr<platform::WritableFile> create_exclusive(const std::string& path) override;
    void replace(const std::string& from, const std::string& to) override {
        // Checked for both names, so a fault may be armed on the target or the source. Both checks
        // come before the move, so an injected failure leaves both files as they were.
        fire("replace", to);
        fire("replace", from);
        move(from, to, true);
    }
    void rename_noreplace(const std::string& from, const std::string& to) override {
        fire("rename", from);
        move(from, to, false);
    }
    void remove_nofollow(const std::string& path) override {
        fire("remove", path);
        auto it = nodes_.find(key(path));
        if (it == nodes_.end()) throw platform::FsError(platform::FsErrc::not_found, path);
        // A symlink that is also a directory passes this test, because removing it takes away the
        // link itself; a real directory is refused.
        if (it->second.directory && !it->second.symlink) throw platform::FsError(platform::FsErrc::is_a_directory, path);
        nodes_.erase(it);
    }
    void remove_directory(const std::string& path) override {
        auto it = nodes_.find(key(path));
        if (it == nodes_.end()) throw platform::FsError(platform::FsErrc::not_found, path);
        if (!names(path).empty()) throw platform::FsError(platform::FsErrc::not_empty, path);
        nodes_.erase(it);
    }
    void create_directories(const std::string& path) override {
        if (path.empty()) return;
        // Fires for this path and then, through the recursion, for each ancestor up to the first
        // that exists. Nodes are added only as the recursion unwinds, so a fault at any level
        // leaves no folder half way. For "C:\\a\\b" the checks run b, a, root, and then a and b
        // are created.
        fire("mkdir", path);
        const auto k = key(path);
        if (auto it = nodes_.find(k); it != nodes_.end()) {
            if (!it->second.directory) throw platform::FsError(platform::FsErrc::not_a_directory, path);
            return;
        }
        const auto parent = platform::path::parent(path);
        // Ends the recursion at a path with no parent above it, such as a drive without a node,
        // which would otherwise recurse for ever.
        if (parent.empty() || key(parent) == k) throw platform::FsError(platform::FsErrc::not_found, path);
        create_directories(parent);
        nodes_[k] = Node{leaf(path), true, false, platform::ATTR_DIRECTORY, {}};
    }
    platform::DirListing list(const std::string& path, std::size_t max_entries) override {
        fire("list", path);
        auto it = nodes_.find(key(path));
        if (it == nodes_.end()) throw platform::FsError(platform::FsErrc::not_found, path);
        if (!it->second.directory) throw platform::FsError(platform::FsErrc::not_a_directory, path);
        platform::DirListing out;
        const auto k = key(path);
        for (const auto& [nk, n] : nodes_) {
            if (nk == k || parent_key(nk) != k) continue;
            // Tested only once a further child is found, so a folder with exactly max_entries
            // children is not reported as truncated. With a limit of 2 and three children, two
            // entries return and truncated is set.
            if (out.entries.size() == max_entries) {
                out.truncated = true;
                break;
            }
            platform::DirEntry e;
            e.name = n.name;
            e.is_directory = n.directory;
            e.is_reparse = n.symlink || (n.attributes & platform::ATTR_REPARSE_POINT);
            e.attributes = n.attributes;
            e.size = n.data.size();
            out.entries.push_back(e);
        }
        return out;
    }
    void set_attributes(const std::string& path, std::uint32_t attributes) override {
        // Overwrites all the attribute bits, unlike mark, and leaves the symlink flag alone.
        nodes_.at(key(path)).attributes = attributes;
    }

    // Just a name until a test creates it: the constructor adds no node for this folder.
    std::string cwd = "C:\\Work";

    // Fails the call when an armed fault matches.
    void fire(const std::string& op, const std::string& path) {
        // Faults are tried in the order they were armed and the first match wins, so two faults on
        // the same path are used up one after the other.
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (it->op != op || !matches(it->path, path)) continue;
            // Copied first because erase invalidates the iterator; the throw then leaves the loop
            // before it is used again.
            const auto code = it->code;
            if (--it->count <= 0) faults_.erase(it);
            throw platform::FsError(code, path, "injected");
        }
    }

    void append(const std::string& path, std::string_view bytes) { nodes_.at(key(path)).data.append(bytes); }

private:
    static bool matches(const std::string& pattern, const std::string& path) {
        if (!pattern.empty() && pattern.back() == '*') {
            // The prefix is normalised like a path, so case and slash direction do not matter. A
            // lone "*" gives an empty prefix and matches every path.
            const auto prefix = key(pattern.substr(0, pattern.size() - 1));
            return key(path).compare(0, prefix.size(), prefix) == 0;
        }
        return key(pattern) == key(path);
    }
    // All checks come before the first change, so a refused move leaves the map intact. The moved
    // node keeps its data and attributes and takes its listing name from the target.
    void move(const std::string& from, const std::string& to, bool replace_existing) {
        auto src = nodes_.find(key(from));
        if (src == nodes_.end()) throw platform::FsError(platform::FsErrc::not_found, from);
        const auto tk = key(to);
        if (auto dst = nodes_.find(tk); dst != nodes_.end()) {
            if (!replace_existing) throw platform::FsError(platform::FsErrc::already_exists, to);
            if (dst->second.directory) throw platform::FsError(platform::FsErrc::is_a_directory, to);
        }
        if (!nodes_.count(parent_key(tk))) throw platform::FsError(platform::FsErrc::not_found, to);
        // Copied before the erase, which destroys the source node. This order also works when both
        // paths have the same key, as in a replace that only changes letter case.
        Node n = src->second;
        n.name = leaf(to);
        nodes_.erase(src);
        nodes_[tk] = std::move(n);
    }

    Image nodes_;
    std::vector<Fault> faults_;
};

// Keeps a path rather than a node, so each write looks the file up again. The file system must
// outlive the handle, and the file must still exist under that path when written.
class MemoryWritableFile : public platform::WritableFile {
public:
    MemoryWritableFile(MemoryFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    void write(std::string_view bytes) override {
        // Fires before the append, so a failed write adds none of its bytes.
        fs_.fire("write", path_);
        fs_.append(path_, bytes);
    }
    // Only a place for a fault: written bytes are in the node already, so a snapshot holds them
    // whether or not sync was called.
    void sync() override { fs_.fire("sync", path_); }
    void close() override {
        if (closed_) return;
        // Set before the fault can throw, so a close that failed is not tried again and a second
        // call does nothing.
        closed_ = true;
        fs_.fire("close", path_);
    }

private:
    MemoryFileSystem& fs_;
    std::string path_;
    bool closed_ = false;
};

// Defined down here because make_unique needs the complete MemoryWritableFile. The empty node is
// stored at once, so a snapshot taken before the first write shows a file of zero bytes.
inline std::unique_ptr<platform::WritableFile> MemoryFileSystem::create_exclusive(const std::string& path) {
    fire("create", path);
    const auto k = key(path);
    if (nodes_.count(k)) throw platform::FsError(platform::FsErrc::already_exists, path);
    auto parent = nodes_.find(parent_key(k));
    if (parent == nodes_.end()) throw platform::FsError(platform::FsErrc::not_found, path);
    if (!parent->second.directory) throw platform::FsError(platform::FsErrc::not_a_directory, path);
    nodes_[k] = Node{leaf(path), false, false, platform::ATTR_ARCHIVE, {}};
    return std::make_unique<MemoryWritableFile>(*this, path);
}

// Time stands still until a test changes the fields; the two clocks are independent, so moving one
// does not move the other.
class FixedClock : public platform::Clock {
public:
    double monotonic() override { return mono; }
    std::chrono::system_clock::time_point utc_now() override { return utc; }
    double mono = 1000.0;
    std::chrono::system_clock::time_point utc = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
};

// Pseudo-random bytes, or queued answers for tests that need a given temporary name.
class ScriptedRandom : public platform::Random {
public:
    std::vector<std::uint8_t> bytes(std::size_t count) override {
        if (!queued.empty()) {
            auto out = queued.front();
            queued.pop_front();
            // Pads a short answer with zeros and never shortens a long one: 8 queued bytes asked
            // for as 16 come back with 8 zeros behind them.
            out.resize(std::max(out.size(), count), 0);
            return out;
        }
        std::vector<std::uint8_t> out(count);
        for (auto& b : out) b = static_cast<std::uint8_t>(engine());
        return out;
    }
    // Bytes that Random::text(8, "a-z0-9_") turns into `name` (8 characters of that alphabet).
    static std::vector<std::uint8_t> for_name(std::string_view name) {
        static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
        std::vector<std::uint8_t> out;
        // Each byte is the character's index: "ab_" gives 0, 1, 36. A character outside the
        // alphabet would become 255, which is no index into its 37 characters.
        for (char c : name) out.push_back(static_cast<std::uint8_t>(ALPHABET.find(c)));
        return out;
    }
    std::deque<std::vector<std::uint8_t>> queued;
    // The fixed seed makes unqueued bytes the same on each run.
    std::mt19937 engine{12345};
};

// Names are matched exactly, including case, and a variable set to an empty value is distinct from
// one that is missing.
class MapEnvironment : public platform::Environment {
public:
    std::optional<std::string> get(const std::string& name) const override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, std::string> vars;
};

class MemoryPlatform : public platform::Platform {
public:
    platform::Clock& clock() override { return clock_; }
    platform::Random& random() override { return random_; }
    platform::Environment& environment() override { return env_; }
    platform::FileSystem& fs() override { return fs_; }
    // Throws so that code which unexpectedly reaches for this service stops at once instead of
    // working on made-up data; the next two do the same.
    platform::Registry& registry() override { throw std::logic_error("no registry here"); }
    platform::Processes& processes() override { throw std::logic_error("no processes here"); }
    platform::Mutexes& mutexes() override { throw std::logic_error("no mutexes here"); }

    // The order matters: the name is recorded and the picture taken before the throw, so one
    // checkpoint can do both. The callback does not run at a checkpoint that throws.
    void checkpoint(std::string_view name) override {
        checkpoints.emplace_back(name);
        // Copies the whole map, so later changes do not reach the snapshot; reaching the same
        // checkpoint again overwrites it.
        if (name == snapshot_at) snapshot = fs_.image();
        if (name == throw_at) throw std::runtime_error("interrupted at " + std::string(name));
        if (on_checkpoint) on_checkpoint(name);
    }

    MemoryFileSystem& mem() { return fs_; }
    FixedClock& fixed_clock() { return clock_; }
    ScriptedRandom& scripted() { return random_; }
    MapEnvironment& env() { return env_; }

    std::vector<std::string> checkpoints;
    std::string snapshot_at;  // keep the file system as it is at this checkpoint
    std::string throw_at;     // interrupt the operation at this checkpoint
    std::optional<MemoryFileSystem::Image> snapshot;
    std::function<void(std::string_view)> on_checkpoint;

private:
    FixedClock clock_;
    ScriptedRandom random_;
    MapEnvironment env_;
    MemoryFileSystem fs_;
};

}  // namespace velqora::testing
