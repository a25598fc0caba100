// The program's own folders are the user's alone, and the fallback in the shared temporary
// folder is used only when nobody else can have a hand in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/posix/private_files.h"
#include "tests/testing/other_user.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::posix {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits of the path itself, without following a link. A failed lstat gives
// ~0u, which no real mode can equal because modes are masked to 07777.
unsigned mode_of(const fs::path &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return ~0u;
    return st.st_mode & 07777;
}

// True for a real directory owned by the effective user with mode exactly 0700. Since lstat does
// not follow links, a link to such a directory does not count.
bool private_folder(const fs::path &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

TEST(AppFolders, AreCreatedOrTightenedForTheUserAlone) {
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> plant;  // what is there before the start
    } cases[] = {
        {"missing, with its parents", [](const fs::path &) {}},
        {"left readable by an earlier run",
         [](const fs::path &folder) {
             // The mode is set by chmod afterwards because the umask cuts the mode of a newly made
             // folder: under umask 022, 0777 would come out as 0755.
             fs::create_directories(folder);
             ::chmod(folder.c_str(), 0755);
         }},
        {"open to everyone",
         [](const fs::path &folder) {
             fs::create_directories(folder);
             ::chmod(folder.c_str(), 0777);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir root;
        const fs::path folder = root / "home" / ".config" / "org.dictella.desktop";
        c.plant(folder);
        // The second argument is where the fallback would go. The usual folder can be had in all
        // three cases, so the check below expects no fallback folder there.
        auto made = create_app_folder(folder, root / "tmp");
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, folder);
        EXPECT_TRUE(private_folder(folder)) << std::oct << mode_of(folder);
        EXPECT_FALSE(fs::exists(root / "tmp" / "dictella-desktop"));
    }
}

TEST(AppFolders, TheFallbackIsUsedOnlyWhenItIsTheUsersAlone) {
    // Empty when there is no other user to hand files to. The cases that need one then report that
    // they cannot be planted.
    auto other = testing::other_user();
    struct Case {
        const char *name;
        bool usable;  // the usual name is used (after tightening) rather than a fresh folder
        std::function<bool(const fs::path &)> plant;  // false: cannot be planted here
    } cases[] = {
        {"absent", true, [](const fs::path &) { return true; }},
        {"the user's, readable by others", true,
         [](const fs::path &usual) { return ::mkdir(usual.c_str(), 0755) == 0; }},
        {"the user's, open to everyone", true,
         [](const fs::path &usual) {
             // The chmod is needed because mkdir applies the umask, which would normally take the
             // write bits for others away.
             return ::mkdir(usual.c_str(), 0700) == 0 && ::chmod(usual.c_str(), 0777) == 0;
         }},
        {"another user's", false,
         [&](const fs::path &usual) {
             // The test of `other` comes first, so nothing is made and `other` is not dereferenced
             // when it is empty.
             return other && ::mkdir(usual.c_str(), 0777) == 0 &&
                    ::chown(usual.c_str(), other->uid, other->gid) == 0 &&
                    ::chmod(usual.c_str(), 0777) == 0;
         }},
        {"another user's, private to them", false,
         [&](const fs::path &usual) {
             // The mode is already 0700 here, so the owner is the one thing that tells this folder
             // from a usable one.
             return other && ::mkdir(usual.c_str(), 0700) == 0 &&
                    ::chown(usual.c_str(), other->uid, other->gid) == 0;
         }},
        {"a link to a folder of the user's", false,
         [](const fs::path &usual) {
             // The target itself would pass as private: a directory, the user's, mode 0700. Only a
             // check of the name itself, not of what it leads to, can refuse it.
             fs::path target = usual.parent_path() / "elsewhere";
             return ::mkdir(target.c_str(), 0700) == 0 &&
                    ::symlink(target.c_str(), usual.c_str()) == 0;
         }},
        {"a plain file", false,
         [](const fs::path &usual) { return ::close(::creat(usual.c_str(), 0600)) == 0; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir root;
        const fs::path temp = root / "tmp";
        fs::create_directories(temp);
        const fs::path usual = temp / "dictella-desktop";
        if (!c.plant(usual)) {
            // Failing to plant is accepted only without another user. With one available, it is an
            // error of the fixture and must not pass as a skip.
            ASSERT_FALSE(other) << "could not plant the fixture";
            std::printf("[ SKIPPED  ] %s: needs root to plant another user's folder\n", c.name);
            continue;
        }
        // Taken before the call, to show later that a refused entry kept its mode. For the link
        // case this is the mode of the link, not of its target.
        const unsigned planted_mode = mode_of(usual);

        auto made = create_app_folder(std::nullopt, temp);
        ASSERT_TRUE(made) << made.error();
        EXPECT_TRUE(private_folder(*made)) << made->string() << " " << std::oct << mode_of(*made);
        // A fresh folder must also lie directly in the given temporary folder, not somewhere else
        // on the system.
        EXPECT_EQ(made->parent_path(), temp);
        if (c.usable) {
            EXPECT_EQ(*made, usual);
        } else {
            EXPECT_NE(*made, usual);
            EXPECT_EQ(mode_of(usual), planted_mode) << "what is not the user's is left alone";
            // One fresh folder for the run, not one per use.
            auto again = create_app_folder(std::nullopt, temp);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *made);
        }
    }
}

TEST(AppFolders, WithoutAnyPrivateFolderTheyRefuse) {
    testing::ScratchDir root;
    // With a plain file in the place of the temporary folder, neither the usual name nor a fresh
    // folder can be made under it.
    const fs::path not_a_folder = root / "tmp";
    ASSERT_EQ(::close(::creat(not_a_folder.c_str(), 0600)), 0);
    auto made = create_app_folder(std::nullopt, not_a_folder);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("нет личной папки для файлов программы в " + not_a_folder.string()),
              std::string::npos)
        << made.error();
    EXPECT_NE(made.error().find("(os error "), std::string::npos) << made.error();
}

TEST(AppFolders, AFallbackThatIsOpenedLaterIsNotUsedAgain) {
    testing::ScratchDir root;
    const fs::path temp = root / "tmp";
    auto first = create_app_folder(std::nullopt, temp);
    ASSERT_TRUE(first);
    // Swapped for a link while the program runs.
    fs::path moved = temp / "moved";
    fs::rename(*first, moved);
    // The link leads to the folder that was private a moment ago, so following it would find
    // nothing wrong. The second call has to look at the name again rather than hand out its
    // earlier answer.
    fs::create_directory_symlink(moved, *first);
    auto second = create_app_folder(std::nullopt, temp);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(private_folder(*second));
}

}  // namespace
}  // namespace dictella::posix
