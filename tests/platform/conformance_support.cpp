/*
 * Holds the one machine under test and gives the tests their fixture and helpers. set_backend must
 * run before backend() is used, which throws otherwise. SetUp draws a random token and derives
 * from it a scratch folder and a registry key name; TearDown removes both, along with the machine
 * keys recorded in the fixture. run_child_mode starts the test program again as a child process,
 * and wait_for_file polls until a file appears.
 */
#include <chrono>
#include <stdexcept>
#include <thread>

#include "conformance.hpp"

namespace velqora::conformance {

using namespace velqora::platform;

namespace {

std::unique_ptr<Backend>& backend_slot() {
    static std::unique_ptr<Backend> slot;
    return slot;
}

constexpr const char* KEY_ROOT = "Software\\VelqoraConformance";
constexpr int MAX_TREE_DEPTH = 24;
constexpr std::size_t MAX_TREE_ENTRIES = 10000;

}  // namespace

Backend& backend() {
    auto& b = backend_slot();
    if (!b) throw std::logic_error("no machine under test");
    return *b;
}

// Filling the slot again destroys the previous backend, so references from backend() must not be
// kept across this call.
void set_backend(std::unique_ptr<Backend> b) { backend_slot() = std::move(b); }

void remove_tree(FileSystem& fs, const std::string& path, int depth) {
    const FileStat st = fs.stat_nofollow(path);
    if (!st.exists) return;
    // A link is removed itself and never entered, so a link inside the scratch folder can't lead
    // the deletion to files outside it.
    if (!st.is_directory || st.is_reparse()) {
        fs.remove_nofollow(path);
        return;
    }
    // Checked only for real folders: counted from depth 0, a folder at 24 is still emptied, while
    // one at 25 throws.
    if (depth > MAX_TREE_DEPTH) throw std::runtime_error("folder tree too deep: " + path);
    const DirListing listing = fs.list(path, MAX_TREE_ENTRIES);
    for (const auto& entry : listing.entries) remove_tree(fs, path::join(path, entry.name), depth + 1);
    fs.remove_directory(path);
}

bool wait_for_file(FileSystem& fs, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Only existence is checked, so the writer may still be filling the file when this returns
    // true.
    while (!fs.stat_nofollow(path).exists) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::optional<FsErrc> fs_error_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const FsError& e) {
        return e.code();
    }
    return std::nullopt;
}

void Conformance::SetUp() {
    token_ = machine().random().text(12, "abcdefghijklmnopqrstuvwxyz0123456789");
    auto temp = fs().known_folder(KnownFolder::temp);
    ASSERT_TRUE(temp.has_value()) << "the machine has no temporary folder";
    scratch_ = path::join(*temp, "VelqoraConformance-" + token_);
    fs().create_directories(scratch_);
    key_ = std::string(KEY_ROOT) + "\\" + token_;
}

void Conformance::TearDown() {
    try {
        // This must come before remove_tree, because removing such a link through the file system
        // could delete its target instead.
        backend().remove_unremovable_links();
        if (!scratch_.empty()) remove_tree(fs(), scratch_);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "scratch folder not removed: " << e.what();
    }
    for (RegView view : {RegView::key64, RegView::key32}) {
        (void)reg().remove_key(Hive::hkcu, view, key_);  // clean-up: gone or never made is fine
        for (const auto& key : machine_keys_) (void)reg().remove_key(Hive::hklm, view, key);
    }
    // The shared parent goes when the last test has left it empty.
    for (Hive hive : {Hive::hkcu, Hive::hklm}) {
        for (RegView view : {RegView::key64, RegView::key32}) {
            Listing<std::string> left;
            // One name is enough to show that the parent is still in use, hence the limit of 1.
            if (reg().subkeys(hive, view, KEY_ROOT, left, 1) == RegStatus::ok && left.entries.empty()) {
                (void)reg().remove_key(hive, view, KEY_ROOT);
            }
        }
    }
}

std::string Conformance::at(const std::string& name) const { return path::join(scratch_, name); }

void Conformance::write_file(const std::string& path, const std::string& content) {
    auto file = fs().create_exclusive(path);
    file->write(content);
    file->sync();
    file->close();
}

std::string Conformance::unique_name(const std::string& prefix) {
    return prefix + machine().random().text(10, "abcdefghijklmnopqrstuvwxyz0123456789");
}

SpawnResult Conformance::run_child_mode(const std::vector<std::string>& mode_and_arguments,
                                        const std::function<void(SpawnRequest&)>& tweak) {
    SpawnRequest request;
    request.executable = backend().self_executable();
    request.arguments.push_back(CHILD_FLAG);
    request.arguments.insert(request.arguments.end(), mode_and_arguments.begin(), mode_and_arguments.end());
    request.timeout_seconds = 120;
    // The tweak runs last, so it can override the fields set above, the timeout included.
    if (tweak) tweak(request);
    return machine().processes().run(request);
}

}  // namespace velqora::conformance
