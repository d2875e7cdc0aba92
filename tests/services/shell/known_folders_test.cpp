/*
 * Checks that folder() turns four fixed names into the paths Windows reports, and that a name it
 * does not allow is kept apart from a folder that is not available. Tests change the simulated
 * machine's known_folders with set_known(), then call folder() for a path or failure() for the
 * text of the error. A second fixture starts from another machine image, whose folders lie in
 * OneDrive.
 */
#include "velqora/services/shell/known_folders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_machine.hpp"

namespace velqora::services::known_folders {
namespace {

class KnownFoldersTest : public testing::ShellMachine {
protected:
    // A null value removes the entry, while an empty string stays as an answer without a path. The
    // two lead to different messages.
    void set_known(const std::string& id, const Json& value) {
        sim().update_state([&](Json& state) {
            if (value.is_null()) {
                state["known_folders"].erase(id);
            } else {
                state["known_folders"][id] = value;
            }
            return true;
        });
    }
    // The prefix tells the two exception types apart, so a test checks type and message in one
    // comparison. Any other exception leaves this function and fails the test.
    std::string failure(const std::string& name) {
        try {
            folder(sim().fs(), name);
        } catch (const FolderUnavailable& e) {
            return std::string("unavailable: ") + e.what();
        } catch (const RefusalError& e) {
            return std::string("refused: ") + e.what();
        }
        return "<no error>";
    }
};

TEST_F(KnownFoldersTest, EachNameAnswersTheFolderWindowsKnows) {
    // The expected paths are read from the machine's state, so the test does not depend on the
    // user name in the image.
    const Json known = sim().read_state()["known_folders"];
    const std::vector<std::pair<const char*, const char*>> names = {
        {"documents", "Documents"}, {"saved_games", "SavedGames"}, {"desktop", "Desktop"}, {"downloads", "Downloads"}};
    for (const auto& [name, id] : names) {
        EXPECT_EQ(folder(sim().fs(), name), known[id].get<std::string>()) << name;
    }
}

TEST_F(KnownFoldersTest, AMovedFolderIsAnsweredWhereItIsNotUnderTheProfile) {
    set_known("SavedGames", "D:\\Jogos\\Saved Games");
    set_known("Documents", "C:\\Users\\Lucas\\OneDrive\\Documentos");
    // What the environment says about the profile does not matter.
    sim().set_environment_variable("USERPROFILE", "C:\\Users\\Outro");
    EXPECT_EQ(folder(sim().fs(), "saved_games"), "D:\\Jogos\\Saved Games");
    EXPECT_EQ(folder(sim().fs(), "documents"), "C:\\Users\\Lucas\\OneDrive\\Documentos");
}

TEST_F(KnownFoldersTest, NamesOutsideTheFourAreRefused) {
    // Names must match exactly: a capital letter or a trailing space is enough for a refusal.
    // "SavedGames" is the identifier on the Windows side, while the accepted name is
    // "saved_games".
    for (const std::string name : {"Documents", "documents ", "", "music", "SavedGames", "profile", "..\\documents",
                                   "windows", "C:\\Users"}) {
        EXPECT_EQ(failure(name), "refused: Pasta não permitida.") << '"' << name << '"';
    }
}

TEST_F(KnownFoldersTest, WindowsFailuresAreFoldersThatAreNotAvailable) {
    set_known("Downloads", nullptr);
    EXPECT_EQ(failure("downloads"), "unavailable: Pasta do usuário não identificada.");
    set_known("Desktop", "");
    EXPECT_EQ(failure("desktop"), "unavailable: Pasta não reconhecida.");
    // "C:\" has 3 characters, so 3 + 32764 = 32767 is the longest path accepted. The next case has
    // 32768 and is refused.
    set_known("Desktop", "C:\\" + std::string(32764, 'd'));
    EXPECT_EQ(failure("desktop"), "<no error>") << "32767 characters is still a path";
    set_known("Desktop", "C:\\" + std::string(32765, 'd'));
    EXPECT_EQ(failure("desktop"), "unavailable: Pasta não reconhecida.");
}

class RedirectedProfile : public testing::ShellMachine {
protected:
    std::string image() const override { return "home-notebook"; }
};

TEST_F(RedirectedProfile, OneDriveFoldersAreFound) {
    const Json known = sim().read_state()["known_folders"];
    // The first check compares with the machine's own entry. The others make sure that the image
    // really has redirected and localized folders, without which this test would show nothing new.
    EXPECT_EQ(folder(sim().fs(), "documents"), known["Documents"].get<std::string>());
    EXPECT_NE(folder(sim().fs(), "documents").find("OneDrive"), std::string::npos);
    EXPECT_NE(folder(sim().fs(), "desktop").find("Área de Trabalho"), std::string::npos);
}

}  // namespace
}  // namespace velqora::services::known_folders
