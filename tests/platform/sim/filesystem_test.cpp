// The simulated drive: Windows paths on a host folder, attributes and reparse points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "sim_test_support.hpp"

namespace velqora::platform::sim::testing {
namespace {

// This folder is already in the image, so tests can create files in it right away.
const std::string HOME = "C:\\Users\\Lucas";

// Most checks go through fs(), as a program would. Where a test must see or prepare what lies
// beneath, it turns to host_path() and works on the host folder directly.
class FileSystemTest : public SimTest {
protected:
    void SetUp() override { machine_ = open(); }
    FileSystem& fs() { return machine_->fs(); }

    // Only for paths that do not exist yet, as the exclusive create throws otherwise; the parent
    // folder must be there too.
    void write(const std::string& path, const std::string& content) {
        auto f = fs().create_exclusive(path);
        f->write(content);
        f->sync();
        f->close();
    }
    // Returns the code of an FsError, or nothing when the body succeeds. Other exceptions pass
    // through and fail the test.
    std::optional<FsErrc> error_of(const std::function<void()>& body) {
        try {
            body();
        } catch (const FsError& e) {
            return e.code();
        }
        return std::nullopt;
    }

    std::unique_ptr<SimPlatform> machine_;
};

TEST_F(FileSystemTest, WindowsPathsLiveInTheDriveFolder) {
    EXPECT_EQ(machine_->host_path("C:\\Users\\Lucas"), machine_->machine_dir() + "/drive_c/Users/Lucas");
    // The answer uses the case stored on the drive, not the case asked for, and the final slash
    // goes.
    EXPECT_EQ(machine_->host_path("c:/USERS/lucas/"), machine_->machine_dir() + "/drive_c/Users/Lucas");
    // The long-path prefix is dropped, so both forms reach the same host folder.
    EXPECT_EQ(machine_->host_path("\\\\?\\C:\\Users\\Lucas"), machine_->machine_dir() + "/drive_c/Users/Lucas");
    EXPECT_EQ(machine_->host_path("D:\\SteamLibrary"), machine_->machine_dir() + "/drive_d/SteamLibrary");
    // ".." stops at the root of the drive; trailing dots and spaces go, as on Windows.
    EXPECT_EQ(machine_->host_path("C:\\..\\..\\etc\\passwd"), machine_->machine_dir() + "/drive_c/etc/passwd");
    // Worked through, "." is skipped, "Desktop" and ".." cancel each other, and the final dot and
    // space are cut, which leaves Users/Lucas/notes.txt.
    EXPECT_EQ(machine_->host_path("C:\\Users\\.\\Lucas\\Desktop\\..\\notes.txt. "),
              machine_->machine_dir() + "/drive_c/Users/Lucas/notes.txt");
    // Host paths are used as they are.
    EXPECT_EQ(machine_->host_path(temp_.path() + "/data/x.json"), temp_.path() + "/data/x.json");
}

TEST_F(FileSystemTest, NamesAreFoundWithoutRegardToCaseAndKeepTheirCase) {
    write(HOME + "\\Documents\\Relatório Final.TXT", "conteúdo");
    // The accented letter differs in case too, so the folding has to go beyond ASCII.
    EXPECT_EQ(fs().read_file("c:\\users\\LUCAS\\documents\\RELATÓRIO final.txt", 100), "conteúdo");
    const DirListing listing = fs().list("C:/Users/Lucas/Documents", 10);
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].name, "Relatório Final.TXT");
    // Looks at the host directly, to show that the case is kept on disk and not just in the
    // listing.
    EXPECT_TRUE(std::filesystem::exists(machine_->machine_dir() + "/drive_c/Users/Lucas/Documents/Relatório Final.TXT"));
    // A folder made through another spelling is the same folder.
    fs().create_directories("c:\\users\\lucas\\DOCUMENTS\\Sub\\Deeper");
    // On a host that tells case apart, a careless create would have made a second folder named
    // DOCUMENTS beside this one.
    EXPECT_TRUE(std::filesystem::is_directory(machine_->machine_dir() + "/drive_c/Users/Lucas/Documents/Sub/Deeper"));
}

TEST_F(FileSystemTest, ExclusiveCreateRefusesAnythingThere) {
    write(HOME + "\\file.txt", "x");
    // A name in another case counts as taken, and so does a folder. A missing parent is a
    // different error and is not created on the way.
    EXPECT_EQ(error_of([&] { fs().create_exclusive(HOME + "\\FILE.TXT"); }), FsErrc::already_exists);
    EXPECT_EQ(error_of([&] { fs().create_exclusive(HOME + "\\Documents"); }), FsErrc::already_exists);
    EXPECT_EQ(error_of([&] { fs().create_exclusive(HOME + "\\NoFolder\\file.txt"); }), FsErrc::not_found);
    // The refused create must not have emptied the file.
    EXPECT_EQ(fs().read_file(HOME + "\\file.txt", 10), "x");
}

TEST_F(FileSystemTest, InvalidWindowsPathsAreRefused) {
    // Covers paths relative to a drive's current folder, a bare drive, a network share, a device
    // path, reserved device names with and without an extension, and characters that Windows
    // forbids in names.
    for (const char* p : {"C:relative", "C:", "\\\\server\\share\\file", "\\\\.\\PhysicalDrive0", "C:\\dir\\NUL",
                          "C:\\dir\\con.txt", "C:\\dir\\COM1", "C:\\a<b", "C:\\what?", "C:\\a\\b*", "C:\\pipe|x"}) {
        // A missing file would only make stat report that nothing exists; a path that cannot be
        // valid throws instead.
        EXPECT_EQ(error_of([&] { (void)fs().stat_nofollow(p); }), FsErrc::invalid_path) << p;
    }
    EXPECT_EQ(error_of([&] { (void)fs().stat_nofollow(""); }), FsErrc::invalid_path);
}

TEST_F(FileSystemTest, WriteSyncReplaceAndRename) {
    write(HOME + "\\settings.json", "old");
    write(HOME + "\\settings.json.tmp", "new");
    // Overwrites the target and consumes the source, the last step of saving through a temporary
    // file.
    fs().replace(HOME + "\\settings.json.tmp", HOME + "\\settings.json");
    EXPECT_EQ(fs().read_file(HOME + "\\settings.json", 10), "new");
    EXPECT_FALSE(fs().stat_nofollow(HOME + "\\settings.json.tmp").exists);
    EXPECT_EQ(error_of([&] { fs().replace(HOME + "\\missing", HOME + "\\settings.json"); }), FsErrc::not_found);
    // A file cannot take the place of a folder.
    EXPECT_EQ(error_of([&] { fs().replace(HOME + "\\settings.json", HOME + "\\Documents"); }), FsErrc::access_denied);

    write(HOME + "\\a.txt", "a");
    // The clash is found although the case differs, and the next line shows that the target was
    // not overwritten.
    EXPECT_EQ(error_of([&] { fs().rename_noreplace(HOME + "\\a.txt", HOME + "\\SETTINGS.json"); }), FsErrc::already_exists);
    EXPECT_EQ(fs().read_file(HOME + "\\settings.json", 10), "new");
    fs().rename_noreplace(HOME + "\\a.txt", HOME + "\\b.txt");
    EXPECT_EQ(fs().read_file(HOME + "\\b.txt", 10), "a");
    // Changing only the case of a name is a rename, not a clash with itself.
    fs().rename_noreplace(HOME + "\\b.txt", HOME + "\\B.TXT");
    const DirListing l = fs().list(HOME, 100);
    EXPECT_TRUE(std::any_of(l.entries.begin(), l.entries.end(), [](const DirEntry& e) { return e.name == "B.TXT"; }));

    auto f = fs().create_exclusive(HOME + "\\closed.txt");
    f->close();
    // Writing after close must raise an error instead of losing the data silently.
    EXPECT_EQ(error_of([&] { f->write("late"); }), FsErrc::other);
}

TEST_F(FileSystemTest, ListingIsBoundedAndSorted) {
    fs().create_directories(HOME + "\\Many");
    // Written out of order and in mixed case, so that neither creation order nor plain byte order,
    // which would put Bravo and Echo first, can give the expected list.
    for (const char* n : {"delta", "Bravo", "alpha", "Echo", "charlie"}) write(HOME + "\\Many\\" + n, n);
    // A limit equal to the number of entries is not a truncation; the flag is set only when
    // something was left out, as with 3 of 5 below.
    const DirListing all = fs().list(HOME + "\\Many", 5);
    EXPECT_FALSE(all.truncated);
    std::vector<std::string> names;
    for (const auto& e : all.entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Bravo", "charlie", "delta", "Echo"}));
    const DirListing some = fs().list(HOME + "\\Many", 3);
    EXPECT_TRUE(some.truncated);
    EXPECT_EQ(some.entries.size(), 3u);
    EXPECT_EQ(error_of([&] { (void)fs().list(HOME + "\\Nowhere", 5); }), FsErrc::not_found);
    // A file is told apart from a missing folder, as each has its own error.
    EXPECT_EQ(error_of([&] { (void)fs().list(HOME + "\\Many\\alpha", 5); }), FsErrc::not_a_directory);
}

TEST_F(FileSystemTest, AttributesAsWindowsReportsThem) {
    write(HOME + "\\plain.txt", "x");
    // A newly written file carries the archive bit, and a new file made later under a reused name
    // must show the same.
    EXPECT_EQ(fs().stat_nofollow(HOME + "\\plain.txt").attributes, ATTR_ARCHIVE);
    EXPECT_EQ(fs().stat_nofollow(HOME + "\\Documents").attributes, ATTR_DIRECTORY);
    fs().set_attributes(HOME + "\\plain.txt", ATTR_NORMAL);
    EXPECT_EQ(fs().stat_nofollow(HOME + "\\plain.txt").attributes, ATTR_NORMAL);
    // The directory bit cannot be given to a file: it is dropped without an error and only the
    // other two are kept.
    fs().set_attributes(HOME + "\\plain.txt", ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY);
    EXPECT_EQ(fs().stat_nofollow(HOME + "\\plain.txt").attributes, ATTR_HIDDEN | ATTR_SYSTEM);
    // Attributes belong to the entry: they move with a rename and do not outlive a delete.
    fs().rename_noreplace(HOME + "\\plain.txt", HOME + "\\moved.txt");
    EXPECT_EQ(fs().stat_nofollow(HOME + "\\MOVED.txt").attributes, ATTR_HIDDEN | ATTR_SYSTEM);
    fs().remove_nofollow(HOME + "\\moved.txt");
    write(HOME + "\\moved.txt", "y");
    // The deleted file of this name was hidden and system. The new one starts afresh, so no record
    // may stay behind under the name.
    EXPECT_EQ(fs().stat_nofollow(HOME + "\\moved.txt").attributes, ATTR_ARCHIVE);
    EXPECT_EQ(error_of([&] { fs().set_attributes(HOME + "\\nothing", ATTR_HIDDEN); }), FsErrc::not_found);
    // From the image: AppData and the profile's hive file are hidden.
    EXPECT_EQ(fs().stat_nofollow(HOME + "\\AppData").attributes, ATTR_DIRECTORY | ATTR_HIDDEN);
    EXPECT_EQ(fs().stat_nofollow(HOME + "\\NTUSER.DAT").attributes, ATTR_HIDDEN | ATTR_ARCHIVE);
    // Listing reports the same.
    const DirListing l = fs().list(HOME, 100);
    const auto it = std::find_if(l.entries.begin(), l.entries.end(), [](const DirEntry& e) { return e.name == "AppData"; });
    // Must stop the test here, because the next lines dereference the iterator.
    ASSERT_NE(it, l.entries.end());
    EXPECT_EQ(it->attributes, ATTR_DIRECTORY | ATTR_HIDDEN);
    EXPECT_TRUE(it->is_directory);
}

TEST_F(FileSystemTest, ReadOnlyRefusesDeleteAndReplace) {
    write(HOME + "\\locked.txt", "keep");
    write(HOME + "\\incoming.txt", "other");
    // The bit protects against both ways of losing the content, deletion and being replaced by
    // another file.
    fs().set_attributes(HOME + "\\locked.txt", ATTR_READONLY | ATTR_ARCHIVE);
    EXPECT_EQ(error_of([&] { fs().remove_nofollow(HOME + "\\locked.txt"); }), FsErrc::access_denied);
    EXPECT_EQ(error_of([&] { fs().replace(HOME + "\\incoming.txt", HOME + "\\locked.txt"); }), FsErrc::access_denied);
    EXPECT_EQ(fs().read_file(HOME + "\\locked.txt", 10), "keep");
    // A read-only file may still be renamed away.
    fs().rename_noreplace(HOME + "\\locked.txt", HOME + "\\locked2.txt");
    // The bit moves with the file, so it has to be cleared before the deletion below can work.
    EXPECT_TRUE(fs().stat_nofollow(HOME + "\\locked2.txt").attributes & ATTR_READONLY);
    fs().set_attributes(HOME + "\\locked2.txt", ATTR_ARCHIVE);
    fs().remove_nofollow(HOME + "\\locked2.txt");
    EXPECT_FALSE(fs().stat_nofollow(HOME + "\\locked2.txt").exists);

    // On a folder the bit refuses its removal, never what is made inside.
    fs().create_directories(HOME + "\\ro");
    fs().set_attributes(HOME + "\\ro", ATTR_READONLY);
    write(HOME + "\\ro\\inside.txt", "fine");
    // Emptying the folder first matters: the refusal that follows then comes from the bit and not
    // from a folder that is not empty.
    fs().remove_nofollow(HOME + "\\ro\\inside.txt");
    EXPECT_EQ(error_of([&] { fs().remove_directory(HOME + "\\ro"); }), FsErrc::access_denied);
}

TEST_F(FileSystemTest, JunctionsAndMountPointsAreReparsePoints) {
    for (const char* p : {"C:\\Users\\Lucas\\Application Data", "C:\\Documents and Settings", "C:\\Users\\Lucas\\Local Settings"}) {
        const FileStat st = fs().stat_nofollow(p);
        ASSERT_TRUE(st.exists) << p;
        // A junction is a reparse point but not a symbolic link, so code that checks only
        // is_symlink would miss it.
        EXPECT_FALSE(st.is_symlink) << p;
        EXPECT_TRUE(st.is_reparse()) << p;
        EXPECT_EQ(st.attributes, ATTR_DIRECTORY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_REPARSE_POINT) << p;
    }
    // The junction shows its target's content.
    EXPECT_TRUE(fs().stat_nofollow("C:\\Documents and Settings\\Lucas\\Documents").is_directory);
    const FileStat mount = fs().stat_nofollow("C:\\Games\\Biblioteca SSD");
    // Unlike the junctions above, the mounted folder is neither hidden nor system.
    EXPECT_EQ(mount.attributes, ATTR_DIRECTORY | ATTR_REPARSE_POINT);

    fs().create_directories(HOME + "\\Marked");
    // Marks an ordinary folder as a reparse point, with no target needed. An empty kind takes the
    // mark away again.
    machine_->set_reparse_point(HOME + "\\Marked", "mount_point");
    EXPECT_TRUE(fs().stat_nofollow(HOME + "\\marked").is_reparse());
    const DirListing l = fs().list(HOME, 100);
    const auto it = std::find_if(l.entries.begin(), l.entries.end(), [](const DirEntry& e) { return e.name == "Marked"; });
    ASSERT_NE(it, l.entries.end());
    EXPECT_TRUE(it->is_reparse);
    machine_->set_reparse_point(HOME + "\\Marked", "");
    EXPECT_FALSE(fs().stat_nofollow(HOME + "\\Marked").is_reparse());
    // An unknown kind is a mistake of the test and raises InternalError, whereas a file in place
    // of a folder gives an ordinary FsError.
    EXPECT_THROW(machine_->set_reparse_point(HOME + "\\Marked", "shortcut"), InternalError);
    write(HOME + "\\file.txt", "x");
    EXPECT_EQ(error_of([&] { machine_->set_reparse_point(HOME + "\\file.txt", "junction"); }), FsErrc::not_a_directory);

    // Removing a junction removes the link and leaves its target alone.
    fs().remove_nofollow("C:\\Users\\Lucas\\Application Data");
    EXPECT_FALSE(fs().stat_nofollow("C:\\Users\\Lucas\\Application Data").exists);
    // Reached through the real folder, not through the removed link, so it proves that the
    // deletion did not follow the junction.
    EXPECT_TRUE(fs().stat_nofollow("C:\\Users\\Lucas\\AppData\\Roaming\\Code\\User\\settings.json").exists);
}

TEST_F(FileSystemTest, HostLinksAreSymbolicLinksAndDeletedThemselves) {
    write(HOME + "\\target.txt", "target");
    const std::string link = machine_->host_path(HOME + "\\link.txt");
    // Made with the host's own call, so the simulated drive meets a link that it did not create
    // itself.
    ASSERT_EQ(::symlink(machine_->host_path(HOME + "\\target.txt").c_str(), link.c_str()), 0);
    const FileStat st = fs().stat_nofollow(HOME + "\\LINK.txt");
    EXPECT_TRUE(st.is_symlink);
    EXPECT_EQ(st.attributes & ATTR_REPARSE_POINT, ATTR_REPARSE_POINT);
    // A link to a file does not carry the directory bit; the folder link further down does.
    EXPECT_EQ(st.attributes & ATTR_DIRECTORY, 0u);
    fs().remove_nofollow(HOME + "\\link.txt");
    EXPECT_FALSE(fs().stat_nofollow(HOME + "\\link.txt").exists);
    // The removal took the link itself, so the target still has its content.
    EXPECT_EQ(fs().read_file(HOME + "\\target.txt", 10), "target");

    fs().create_directories(HOME + "\\RealDir\\Inner");
    const std::string dir_link = machine_->host_path(HOME + "\\DirLink");
    ASSERT_EQ(::symlink(machine_->host_path(HOME + "\\RealDir").c_str(), dir_link.c_str()), 0);
    const FileStat dst = fs().stat_nofollow(HOME + "\\DirLink");
    EXPECT_TRUE(dst.is_symlink);
    // Compared as a whole and not by mask, so no further bit may be set.
    EXPECT_EQ(dst.attributes, ATTR_DIRECTORY | ATTR_REPARSE_POINT);
    // A folder link goes as a folder would, and its target stays.
    fs().remove_directory(HOME + "\\DirLink");
    EXPECT_FALSE(fs().stat_nofollow(HOME + "\\DirLink").exists);
    EXPECT_TRUE(fs().stat_nofollow(HOME + "\\RealDir\\Inner").is_directory);
}

TEST_F(FileSystemTest, DeletingFilesAndFolders) {
    fs().create_directories(HOME + "\\Full\\Sub");
    // Even an empty sub-folder is enough to refuse: nothing is removed recursively.
    EXPECT_EQ(error_of([&] { fs().remove_directory(HOME + "\\Full"); }), FsErrc::not_empty);
    // Each of the two calls refuses the other's kind, so a caller has to know whether it is
    // deleting a file or a folder.
    EXPECT_EQ(error_of([&] { fs().remove_nofollow(HOME + "\\Full"); }), FsErrc::is_a_directory);
    write(HOME + "\\Full\\f.txt", "x");
    EXPECT_EQ(error_of([&] { fs().remove_directory(HOME + "\\Full\\f.txt"); }), FsErrc::not_a_directory);
    EXPECT_EQ(error_of([&] { fs().remove_nofollow(HOME + "\\Full\\none.txt"); }), FsErrc::not_found);
    fs().remove_directory(HOME + "\\Full\\Sub");
    EXPECT_FALSE(fs().stat_nofollow(HOME + "\\Full\\Sub").exists);
    // A file at the very end of the path and a file in the middle of it give different errors.
    EXPECT_EQ(error_of([&] { fs().create_directories(HOME + "\\Full\\f.txt"); }), FsErrc::already_exists);
    EXPECT_EQ(error_of([&] { fs().create_directories(HOME + "\\Full\\f.txt\\below"); }), FsErrc::not_a_directory);
    // A drive that the machine does not have is not created on demand.
    EXPECT_EQ(error_of([&] { fs().create_directories("Q:\\Nothing"); }), FsErrc::not_found);
}

TEST_F(FileSystemTest, ReadingIsBounded) {
    write(HOME + "\\big.bin", std::string(1000, 'z'));
    // The limit is inclusive: 1000 bytes pass at 1000, while at 999 the read throws and does not
    // return a shortened content.
    EXPECT_EQ(fs().read_file(HOME + "\\big.bin", 1000).size(), 1000u);
    EXPECT_EQ(error_of([&] { fs().read_file(HOME + "\\big.bin", 999); }), FsErrc::too_large);
    EXPECT_EQ(error_of([&] { fs().read_file(HOME + "\\Documents", 999); }), FsErrc::is_a_directory);
    EXPECT_EQ(error_of([&] { fs().read_file(HOME + "\\nothing.bin", 999); }), FsErrc::not_found);
}

TEST_F(FileSystemTest, OneFileHasOneIdentityWhateverItsSpelling) {
    write(HOME + "\\id.txt", "x");
    const FileStat a = fs().stat_nofollow(HOME + "\\id.txt");
    const FileStat b = fs().stat_nofollow("c:/users/lucas/ID.TXT");
    // Volume and file id are compared together, as an id by itself is only meaningful within its
    // volume.
    EXPECT_EQ(a.volume, b.volume);
    EXPECT_EQ(a.file_id, b.file_id);
    EXPECT_EQ(a.size, 1u);
    EXPECT_GT(a.modified_ns, 0);
    write(HOME + "\\other.txt", "y");
    // Guards against an id that is the same for every file, which would satisfy the checks above.
    EXPECT_NE(fs().stat_nofollow(HOME + "\\other.txt").file_id, a.file_id);
}

TEST_F(FileSystemTest, HostPathsOutsideTheDriveWork) {
    const std::string dir = temp_.path() + "/data";
    fs().create_directories(dir + "/logs");
    write(dir + "/state.json", "{}");
    EXPECT_EQ(fs().read_file(dir + "/state.json", 10), "{}");
    // The read-only bit is kept and obeyed for host paths as well, not only on the simulated
    // drive.
    fs().set_attributes(dir + "/state.json", ATTR_READONLY);
    EXPECT_EQ(error_of([&] { fs().remove_nofollow(dir + "/state.json"); }), FsErrc::access_denied);
    // A host path into the drive is the same entry as its Windows path.
    write(HOME + "\\shared.txt", "x");
    fs().set_attributes(HOME + "\\shared.txt", ATTR_HIDDEN);
    // Set through the Windows path and read through the host path: both must lead to one record of
    // attributes.
    EXPECT_EQ(fs().stat_nofollow(machine_->host_path(HOME + "\\shared.txt")).attributes, ATTR_HIDDEN);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The current folder is that of the real test process, not a path on the simulated drive.
    EXPECT_EQ(fs().current_directory(), cwd);
}

TEST_F(FileSystemTest, SystemFoldersComeFromTheImageNotFromVariables) {
    machine_->set_environment_variable("SystemRoot", "D:\\Evil");
    machine_->set_environment_variable("LOCALAPPDATA", "D:\\Evil");
    // Shows that the change took hold, and that variable names ignore case; without it, the checks
    // below could pass just because the variables were never set.
    EXPECT_EQ(machine_->environment().get("SYSTEMROOT"), "D:\\Evil");
    EXPECT_EQ(fs().known_folder(KnownFolder::windows), "C:\\Windows");
    EXPECT_EQ(fs().known_folder(KnownFolder::system32), "C:\\Windows\\System32");
    EXPECT_EQ(fs().known_folder(KnownFolder::local_app_data), "C:\\Users\\Lucas\\AppData\\Local");
    EXPECT_EQ(fs().known_folder(KnownFolder::program_files_x86), "C:\\Program Files (x86)");
}

TEST_F(FileSystemTest, TheImageFilesAreOnTheDrive) {
    EXPECT_TRUE(fs().stat_nofollow("C:\\Windows\\System32\\powercfg.exe").exists);
    EXPECT_TRUE(fs().stat_nofollow("C:\\Windows\\System32\\nvidia-smi.exe").exists);
    // The limit is 65536 bytes; a larger file would throw too_large before any parsing.
    const Json vscode = jsonutil::parse(fs().read_file(HOME + "\\AppData\\Roaming\\Code\\User\\settings.json", 1 << 16));
    EXPECT_EQ(vscode["editor.fontSize"], 14);
    // Compares the whole content, so the hive file of the image is just these four bytes.
    EXPECT_EQ(fs().read_file(HOME + "\\NTUSER.DAT", 10), "regf");
}

}  // namespace
}  // namespace velqora::platform::sim::testing
