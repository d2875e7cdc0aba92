// File system: exclusive create, replace, no-follow stat and delete, bounded listing, known folders.
#include <algorithm>
#include <chrono>
#include <set>

#include "conformance.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using Files = Conformance;

// Checks the machine's file system calls against real entries in a scratch folder: create,
// replace, rename, read, stat, list, delete, links and known folders. Each test builds its entries
// below that folder, runs one kind of call, then reads or stats again to show what changed and
// what a refused call left alone. Failures are compared as error codes, with an empty result
// meaning that nothing was thrown. Link tests skip where the machine cannot make the link, and the
// environment test puts its variables back before it checks anything.
std::int64_t now_ns(Platform& p) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(p.clock().utc_now().time_since_epoch()).count();
}

TEST_F(Files, ExclusiveCreateWritesAndRefusesAnyExistingName) {
    const std::string file = at("state.json");
    {
        auto out = fs().create_exclusive(file);
        out->write("abc");
        // The explicit length of 6 keeps the leading zero byte; built from the bare literal, the
        // string would be empty. With the three bytes of the first write the file must hold 9,
        // with CR and LF untouched.
        out->write(std::string("\0def\r\n", 6));
        out->sync();
        out->close();
    }
    EXPECT_EQ(fs().read_file(file, 1024), std::string("abc\0def\r\n", 9));

    EXPECT_EQ(fs_error_of([&] { fs().create_exclusive(file); }), FsErrc::already_exists);
    EXPECT_EQ(fs().read_file(file, 1024), std::string("abc\0def\r\n", 9)) << "the refused create changed the file";

    fs().create_directories(at("folder"));
    // A folder holds its name just as a file does, so the answer is the same error. In the next
    // check the parent is missing, and the create must report that instead of making the folder.
    EXPECT_EQ(fs_error_of([&] { fs().create_exclusive(at("folder")); }), FsErrc::already_exists);
    EXPECT_EQ(fs_error_of([&] { fs().create_exclusive(at("missing\\inside.txt")); }), FsErrc::not_found);
}

TEST_F(Files, ReplaceTakesTheNewFileOverTheOldInOneStep) {
    const std::string target = at("settings.json");
    const std::string temp = at("settings.json.tmp");
    write_file(target, "old");
    write_file(temp, "new content");
    // Taken before the replace, because the temporary name is gone afterwards. Its file id and
    // volume are what the target must show later.
    const FileStat before = fs().stat_nofollow(temp);

    fs().replace(temp, target);
    EXPECT_EQ(fs().read_file(target, 100), "new content");
    EXPECT_FALSE(fs().stat_nofollow(temp).exists);
    // The file moved; it was not copied.
    const FileStat after = fs().stat_nofollow(target);
    EXPECT_EQ(after.file_id, before.file_id);
    EXPECT_EQ(after.volume, before.volume);

    // A missing target is fine; a missing source is not.
    write_file(temp, "first");
    fs().replace(temp, at("fresh.json"));
    EXPECT_EQ(fs().read_file(at("fresh.json"), 100), "first");
    // The target already holds the new content here, so reading it once more shows that a replace
    // with no source neither empties nor removes it.
    EXPECT_EQ(fs_error_of([&] { fs().replace(at("gone.tmp"), target); }), FsErrc::not_found);
    EXPECT_EQ(fs().read_file(target, 100), "new content");
}

TEST_F(Files, RenameNeverReplaces) {
    write_file(at("a"), "A");
    write_file(at("b"), "B");
    // The refusal must leave both files as they were, so each is read back. Renaming to the free
    // name afterwards shows that the call itself works and that the taken name caused the error.
    EXPECT_EQ(fs_error_of([&] { fs().rename_noreplace(at("a"), at("b")); }), FsErrc::already_exists);
    EXPECT_EQ(fs().read_file(at("a"), 10), "A");
    EXPECT_EQ(fs().read_file(at("b"), 10), "B");
    fs().rename_noreplace(at("a"), at("c"));
    EXPECT_FALSE(fs().stat_nofollow(at("a")).exists);
    EXPECT_EQ(fs().read_file(at("c"), 10), "A");
}

TEST_F(Files, ReadIsBoundedAndReportsWhatIsWrong) {
    write_file(at("ten"), "0123456789");
    EXPECT_EQ(fs().read_file(at("ten"), 10), "0123456789");
    // The limit is inclusive: 10 bytes pass a limit of 10, while a limit of 9 gives an error and
    // not the first 9 bytes. An empty file therefore passes a limit of 0.
    EXPECT_EQ(fs_error_of([&] { fs().read_file(at("ten"), 9); }), FsErrc::too_large);
    EXPECT_EQ(fs_error_of([&] { fs().read_file(at("none"), 10); }), FsErrc::not_found);
    fs().create_directories(at("dir"));
    EXPECT_EQ(fs_error_of([&] { fs().read_file(at("dir"), 10); }), FsErrc::is_a_directory);
    write_file(at("empty"), "");
    EXPECT_EQ(fs().read_file(at("empty"), 0), "");
}

TEST_F(Files, StatTellsKindSizeTimeAndIdentity) {
    write_file(at("f.bin"), std::string(1234, 'x'));
    write_file(at("g.bin"), "g");
    fs().create_directories(at("sub"));

    const FileStat f = fs().stat_nofollow(at("f.bin"));
    ASSERT_TRUE(f.exists);
    EXPECT_FALSE(f.is_directory);
    EXPECT_FALSE(f.is_reparse());
    EXPECT_EQ(f.attributes & ATTR_DIRECTORY, 0u);
    EXPECT_EQ(f.size, 1234u);
    // Written moments ago (a day either way allows for any clock the machine has).
    const std::int64_t day_ns = 86'400'000'000'000;
    // Both times must count nanoseconds from the same epoch. A file time left counting from 1601,
    // as Windows FILETIME does, would miss the one-day margin by centuries.
    EXPECT_LT(std::llabs(f.modified_ns - now_ns(machine())), day_ns);

    const FileStat again = fs().stat_nofollow(at("f.bin"));
    const FileStat g = fs().stat_nofollow(at("g.bin"));
    EXPECT_NE(f.file_id, 0u);
    EXPECT_EQ(again.file_id, f.file_id);
    EXPECT_EQ(again.volume, f.volume);
    // A file id identifies a file only within its volume, so two files are the same one only when
    // both parts match.
    EXPECT_FALSE(g.file_id == f.file_id && g.volume == f.volume) << "two files share one identity";

    const FileStat d = fs().stat_nofollow(at("sub"));
    ASSERT_TRUE(d.exists);
    EXPECT_TRUE(d.is_directory);
    EXPECT_NE(d.attributes & ATTR_DIRECTORY, 0u);
    EXPECT_FALSE(d.is_reparse());

    EXPECT_FALSE(fs().stat_nofollow(at("absent")).exists);
    // A missing parent counts as plain absence too: the stat answers with exists false and does
    // not throw, so callers can probe a deep path without catching errors.
    EXPECT_FALSE(fs().stat_nofollow(at("absent\\below\\deeper")).exists);
}

TEST_F(Files, FileLinkIsReportedAndRemovedWithoutItsTarget) {
    write_file(at("target.txt"), "kept");
    // The last argument chooses a file link (false) or a folder link (true). A non-empty missing
    // text means the link could not be made here and says why, so the test skips instead of
    // failing.
    const auto made = backend().make_link(at("link.txt"), at("target.txt"), false);
    if (!made.missing.empty()) GTEST_SKIP() << "no file links on this machine: " << made.missing;
    ASSERT_TRUE(made.removable);

    const FileStat link = fs().stat_nofollow(at("link.txt"));
    ASSERT_TRUE(link.exists);
    EXPECT_TRUE(link.is_reparse());
    EXPECT_TRUE(link.is_symlink);
    EXPECT_FALSE(fs().stat_nofollow(at("target.txt")).is_reparse());

    // Creating over the link's name never writes through it.
    EXPECT_EQ(fs_error_of([&] { fs().create_exclusive(at("link.txt")); }), FsErrc::already_exists);
    EXPECT_EQ(fs().read_file(at("target.txt"), 100), "kept");

    fs().remove_nofollow(at("link.txt"));
    EXPECT_FALSE(fs().stat_nofollow(at("link.txt")).exists);
    EXPECT_EQ(fs().read_file(at("target.txt"), 100), "kept");
}

TEST_F(Files, DanglingLinkStillTakesItsName) {
    const auto made = backend().make_link(at("dangling"), at("nowhere.txt"), false);
    if (!made.missing.empty()) GTEST_SKIP() << "no file links on this machine: " << made.missing;
    ASSERT_TRUE(made.removable);
    // A stat that followed the link would find no target and report the name as free, yet the
    // create below must still be refused because the link itself occupies it.
    const FileStat st = fs().stat_nofollow(at("dangling"));
    EXPECT_TRUE(st.exists);
    EXPECT_TRUE(st.is_reparse());
    EXPECT_EQ(fs_error_of([&] { fs().create_exclusive(at("dangling")); }), FsErrc::already_exists);
    EXPECT_FALSE(fs().stat_nofollow(at("nowhere.txt")).exists) << "the create followed the link";
    fs().remove_nofollow(at("dangling"));
    EXPECT_FALSE(fs().stat_nofollow(at("dangling")).exists);
}

TEST_F(Files, FolderLinkIsReportedAndListedAsReparsePoint) {
    fs().create_directories(at("real"));
    const auto made = backend().make_link(at("linked"), at("real"), true);
    if (!made.missing.empty()) GTEST_SKIP() << "no folder links or junctions on this machine: " << made.missing;

    // Only the reparse flag is checked, not is_symlink, because the folder link may be a junction.
    const FileStat st = fs().stat_nofollow(at("linked"));
    ASSERT_TRUE(st.exists);
    EXPECT_TRUE(st.is_reparse());
    EXPECT_FALSE(fs().stat_nofollow(at("real")).is_reparse());

    const DirListing listing = fs().list(scratch_, 100);
    auto it = std::find_if(listing.entries.begin(), listing.entries.end(),
                           [](const DirEntry& e) { return e.name == "linked"; });
    // Must stop the test when the link is not listed, since the next line dereferences the
    // iterator.
    ASSERT_NE(it, listing.entries.end());
    EXPECT_TRUE(it->is_reparse);
}

TEST_F(Files, RemovingAFolderLinkNeverTouchesItsTarget) {
    // A full target and an empty one: an empty folder is the one a followed delete would take.
    fs().create_directories(at("full"));
    write_file(at("full\\inside.txt"), "inside");
    fs().create_directories(at("empty"));
    for (const std::string target : {"full", "empty"}) {
        const std::string link = "link-to-" + target;
        const auto made = backend().make_link(at(link), at(target), true);
        if (!made.missing.empty()) GTEST_SKIP() << "no folder links or junctions on this machine: " << made.missing;
        // The outcome is kept instead of checked at once, because the right answer depends on
        // made.removable: no error and no link left, or an error with the link still in place. The
        // target must survive in both cases.
        const auto refused = fs_error_of([&] { fs().remove_nofollow(at(link)); });
        if (made.removable) {
            EXPECT_EQ(refused, std::nullopt) << link;
            EXPECT_FALSE(fs().stat_nofollow(at(link)).exists) << link;
        } else {
            // This machine cannot delete the link itself: it must refuse instead of following it.
            EXPECT_TRUE(refused.has_value()) << link;
            EXPECT_TRUE(fs().stat_nofollow(at(link)).is_reparse()) << link;
        }
        const FileStat kept = fs().stat_nofollow(at(target));
        EXPECT_TRUE(kept.exists && kept.is_directory) << "the target of " << link << " was deleted";
    }
    EXPECT_EQ(fs().read_file(at("full\\inside.txt"), 100), "inside");
}

TEST_F(Files, FoldersAreNotRemovedAsFiles) {
    fs().create_directories(at("dir\\nested"));
    write_file(at("dir\\file"), "x");
    // The file delete must refuse a folder by its kind, whatever it holds; remove_directory below
    // refuses the same folder because it is not empty.
    EXPECT_EQ(fs_error_of([&] { fs().remove_nofollow(at("dir")); }), FsErrc::is_a_directory);
    EXPECT_TRUE(fs().stat_nofollow(at("dir\\file")).exists);
    EXPECT_EQ(fs_error_of([&] { fs().remove_nofollow(at("absent")); }), FsErrc::not_found);

    EXPECT_EQ(fs_error_of([&] { fs().remove_directory(at("dir")); }), FsErrc::not_empty);
    EXPECT_EQ(fs_error_of([&] { fs().remove_directory(at("dir\\file")); }), FsErrc::not_a_directory);
    // Emptied from the inside out: the nested folder, then the file, then the parent, which can go
    // only once both are gone.
    fs().remove_directory(at("dir\\nested"));
    EXPECT_FALSE(fs().stat_nofollow(at("dir\\nested")).exists);
    fs().remove_nofollow(at("dir\\file"));
    fs().remove_directory(at("dir"));
    EXPECT_FALSE(fs().stat_nofollow(at("dir")).exists);
}

TEST_F(Files, CreateDirectoriesMakesParentsAndAcceptsExisting) {
    fs().create_directories(at("a\\b\\c"));
    EXPECT_TRUE(fs().stat_nofollow(at("a\\b\\c")).is_directory);
    fs().create_directories(at("a\\b\\c"));
    // A trailing separator must not be taken for one more, nameless folder. These repeated calls
    // have no expectation around them because an exception would fail the test by itself.
    fs().create_directories(at("a\\b\\c\\"));
    write_file(at("a\\plain"), "file");
    // A file stands where a parent folder is needed. Any error code will do, but the file must
    // keep its content.
    EXPECT_TRUE(fs_error_of([&] { fs().create_directories(at("a\\plain\\below")); }).has_value());
    EXPECT_EQ(fs().read_file(at("a\\plain"), 10), "file");
}

TEST_F(Files, ListingIsBoundedAndSaysSo) {
    // Each file holds its own name as content, so its size must equal the name's length in bytes,
    // not characters. In UTF-8 "três ✓.txt" has 10 characters but 13 bytes, which also shows that
    // such names come back unchanged.
    const std::vector<std::string> files = {"one.txt", "two.txt", "três ✓.txt", "日本.json", "five"};
    for (const auto& name : files) write_file(at(name), name);
    fs().create_directories(at("sub"));

    const DirListing all = fs().list(scratch_, 100);
    EXPECT_FALSE(all.truncated);
    std::set<std::string> names;
    for (const auto& e : all.entries) {
        names.insert(e.name);
        if (e.name == "sub") {
            EXPECT_TRUE(e.is_directory);
        } else {
            EXPECT_FALSE(e.is_directory) << e.name;
            EXPECT_EQ(e.size, e.name.size()) << e.name;
        }
        EXPECT_FALSE(e.is_reparse) << e.name;
    }
    std::set<std::string> expected(files.begin(), files.end());
    expected.insert("sub");
    EXPECT_EQ(names, expected);

    // Five files and one folder make six entries. A limit of exactly 6 is not a cut, so truncated
    // must mean that something was left out, not that the limit was reached. The count also
    // catches a repeated entry, which the set above would hide.
    const DirListing exact = fs().list(scratch_, 6);
    EXPECT_EQ(exact.entries.size(), 6u);
    EXPECT_FALSE(exact.truncated);
    const DirListing few = fs().list(scratch_, 2);
    EXPECT_EQ(few.entries.size(), 2u);
    EXPECT_TRUE(few.truncated);
    // With a limit of 0 the list is empty but truncated, while the empty folder below gives an
    // empty list that is complete. Callers can tell the two apart only by the flag.
    const DirListing none = fs().list(scratch_, 0);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_TRUE(none.truncated);

    const DirListing empty = fs().list(at("sub"), 10);
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_FALSE(empty.truncated);
    EXPECT_EQ(fs_error_of([&] { (void)fs().list(at("absent"), 10); }), FsErrc::not_found);
    EXPECT_EQ(fs_error_of([&] { (void)fs().list(at("five"), 10); }), FsErrc::not_a_directory);
}

TEST_F(Files, AttributesAreSetAndCleared) {
    write_file(at("marked"), "m");
    fs().set_attributes(at("marked"), ATTR_HIDDEN | ATTR_READONLY);
    const std::uint32_t set = fs().stat_nofollow(at("marked")).attributes;
    EXPECT_NE(set & ATTR_HIDDEN, 0u);
    EXPECT_NE(set & ATTR_READONLY, 0u);
    // ATTR_NORMAL takes both marks off again. It also matters for the clean-up, since a file left
    // read-only can refuse to be deleted.
    fs().set_attributes(at("marked"), ATTR_NORMAL);
    const std::uint32_t cleared = fs().stat_nofollow(at("marked")).attributes;
    EXPECT_EQ(cleared & (ATTR_HIDDEN | ATTR_READONLY), 0u);
}

TEST_F(Files, WriteAccessNamesTheOwnerAndTheWritersAsSids) {
    write_file(at("program.exe"), "MZ");
    fs().create_directories(at("installation"));
    for (const std::string& entry : {at("program.exe"), at("installation")}) {
        const WriteAccess access = fs().write_access(entry);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the owner must be a SID in text form, not an account name.
        EXPECT_EQ(access.owner.rfind("S-1-", 0), 0u) << entry << ": " << access.owner;
        // This process made the entry and may change it, so somebody may.
        EXPECT_FALSE(access.writers.empty()) << entry;
        for (const auto& sid : access.writers) EXPECT_EQ(sid.rfind("S-1-", 0), 0u) << entry << ": " << sid;
    }
    EXPECT_EQ(fs_error_of([&] { (void)fs().write_access(at("missing.exe")); }), FsErrc::not_found);
}

TEST_F(Files, LongPathsWork) {
    // Past MAX_PATH (260), where plain Win32 paths stop.
    std::string deep = scratch_;
    // Each round adds a name of 18 or 19 characters and a separator. From a scratch path of 60
    // characters, ten rounds give 250 and three more give 310, which ends the loop. The length
    // comes from depth, so no single name nears the limit for one path component.
    for (int i = 0; deep.size() < 300; ++i) deep = path::join(deep, "long-folder-name-" + std::to_string(i));
    fs().create_directories(deep);
    const std::string file = path::join(deep, "file.txt");
    write_file(file, "deep");
    EXPECT_EQ(fs().read_file(file, 10), "deep");
    EXPECT_EQ(fs().stat_nofollow(file).size, 4u);
    EXPECT_EQ(fs().list(deep, 10).entries.size(), 1u);
    // The long path is used on both sides of the move, and the new name is then deleted, so these
    // calls must cope with the length as well.
    fs().replace(file, path::join(deep, "moved.txt"));
    fs().remove_nofollow(path::join(deep, "moved.txt"));
    EXPECT_FALSE(fs().stat_nofollow(path::join(deep, "moved.txt")).exists);
}

// True when p lies strictly below folder. The size test comes first so that the index after it is
// in range, and the separator test keeps a mere shared beginning out: for C:\Windows, of length
// 10, C:\Windows2 has '2' at index 10 and fails, while C:\Windows\System32 has a backslash there.
// The leading part is then compared by the backend's own path rule instead of byte by byte.
bool starts_with_folder(Backend& b, const std::string& p, const std::string& folder) {
    return p.size() > folder.size() && (p[folder.size()] == '\\' || p[folder.size()] == '/') &&
           b.same_path(p.substr(0, folder.size()), folder);
}

TEST_F(Files, KnownFoldersExistAndAreAbsolute) {
    const std::vector<std::pair<KnownFolder, const char*>> required = {
        {KnownFolder::profile, "Profile"},         {KnownFolder::local_app_data, "LocalAppData"},
        {KnownFolder::roaming_app_data, "RoamingAppData"}, {KnownFolder::program_data, "ProgramData"},
        {KnownFolder::windows, "Windows"},         {KnownFolder::system32, "System32"},
        {KnownFolder::program_files, "ProgramFiles"}, {KnownFolder::temp, "Temp"},
    };
    // These may be absent on a machine without failing the test, but one that is reported must
    // pass the same checks as a required folder.
    const std::vector<std::pair<KnownFolder, const char*>> optional = {
        {KnownFolder::documents, "Documents"}, {KnownFolder::saved_games, "SavedGames"},
        {KnownFolder::desktop, "Desktop"},     {KnownFolder::downloads, "Downloads"},
        {KnownFolder::program_files_x86, "ProgramFilesX86"},
    };
    // Returns early when the folder is absent, so the path is dereferenced only when there is one;
    // must decides whether that absence is a failure.
    auto check = [&](KnownFolder folder, const char* name, bool must) {
        const auto p = fs().known_folder(folder);
        if (!p) {
            EXPECT_FALSE(must) << name << " is missing";
            return;
        }
        EXPECT_TRUE(path::is_windows_absolute(*p)) << name << ": " << *p;
        const FileStat st = fs().stat_nofollow(*p);
        EXPECT_TRUE(st.exists && st.is_directory) << name << ": " << *p << " is not a folder";
    };
    for (const auto& [folder, name] : required) check(folder, name, true);
    for (const auto& [folder, name] : optional) check(folder, name, false);

    const auto profile = fs().known_folder(KnownFolder::profile);
    const auto local = fs().known_folder(KnownFolder::local_app_data);
    const auto windows = fs().known_folder(KnownFolder::windows);
    const auto system32 = fs().known_folder(KnownFolder::system32);
    // Guards the four dereferences below. The two nesting checks then catch folders that exist but
    // were mixed up, which the checks one by one would let through.
    ASSERT_TRUE(profile && local && windows && system32);
    EXPECT_TRUE(starts_with_folder(backend(), *local, *profile)) << *local << " not inside " << *profile;
    EXPECT_TRUE(starts_with_folder(backend(), *system32, *windows)) << *system32 << " not inside " << *windows;
}

TEST_F(Files, KnownFoldersDoNotComeFromTheEnvironment) {
    // A user can point these variables anywhere; the system folders must not move with them.
    const auto windows = fs().known_folder(KnownFolder::windows);
    const auto program_files = fs().known_folder(KnownFolder::program_files);
    const std::vector<std::string> names = {"SystemRoot", "windir", "ProgramFiles"};
    std::vector<std::optional<std::string>> saved;
    for (const auto& name : names) {
        // Each old value is read before its variable is overwritten and kept at the same index as
        // its name. An unset variable is stored as an empty optional, which is handed back as such
        // on restoring.
        saved.push_back(machine().environment().get(name));
        backend().set_environment(name, "C:\\Elsewhere");
    }
    // The folders must be asked for while the variables still point elsewhere; after the restoring
    // loop the comparison would prove nothing.
    const auto windows_after = fs().known_folder(KnownFolder::windows);
    const auto program_files_after = fs().known_folder(KnownFolder::program_files);
    const auto system32_after = fs().known_folder(KnownFolder::system32);
    // Restoring comes before the checks because a failed ASSERT leaves the test at once, and the
    // false values would then stay in place for whatever runs next in this process.
    for (std::size_t i = 0; i < names.size(); ++i) backend().set_environment(names[i], saved[i]);
    EXPECT_EQ(windows_after, windows);
    EXPECT_EQ(program_files_after, program_files);
    ASSERT_TRUE(system32_after.has_value());
    // There is no earlier reading of System32 to compare with, so its path is searched for the
    // planted folder name instead.
    EXPECT_EQ(system32_after->find("Elsewhere"), std::string::npos);
}

}  // namespace
}  // namespace velqora::conformance
