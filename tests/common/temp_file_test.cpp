// TempFile: registered for signal handlers with its owner, removed by its owner or by
// remove_registered_temp_files, installed by rename with or without replacing.
#include "common/temp_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace ruk {
namespace {

// Exercises temporary files in a fresh directory for each test: who may remove them, how many can
// exist at once, and how they are moved to their final name. Existence is checked with lstat, so a
// symbolic link would count as itself and not as its target.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(TempFile, RegisteredForTheHandlerOfItsOwnerOnly) {
    test::TempDir dir;
    const std::string templ = dir.file("t.XXXXXX");
    TempFile file;
    ASSERT_EQ(file.create(templ.c_str()), 0);
    const std::string path = file.path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, kTempFileMode);

    // A forked child (a fork fallback before its exec, say) removes nothing of its parent's.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child inherits a copy of the registrations, so the call here would delete the parent's
    // file if ownership were not checked.
    if (child == 0) {
        remove_registered_temp_files();
        // _exit skips destructors and exit handlers; otherwise the child's copies of file and dir
        // would clean up what the parent still uses.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(exists(path));

    remove_registered_temp_files();
    EXPECT_FALSE(exists(path));
    file.remove();  // already gone: no harm
    EXPECT_FALSE(file.exists());

    // Released files are the caller's: neither the handler nor the owner removes them.
    ASSERT_EQ(file.create(templ.c_str()), 0);
    const std::string kept = file.path();
    file.release();
    // The same call removed the first file above, so the survival of this one shows that release
    // ended its registration.
    remove_registered_temp_files();
    EXPECT_TRUE(exists(kept));
}

TEST(TempFile, EveryFileIsRegisteredOrNoneIsMade) {
    test::TempDir dir;
    const std::string templ = dir.file("t.XXXXXX");
    std::vector<std::unique_ptr<TempFile>> files;
    // Fills every slot. The objects are held by pointer in the vector, so they stay alive and
    // registered until the vector is cleared.
    for (std::size_t i = 0; i < kTempFileSlots; ++i) {
        files.push_back(std::make_unique<TempFile>());
        ASSERT_EQ(files.back()->create(templ.c_str()), 0) << i;
    }
    EXPECT_FALSE(std::filesystem::is_empty(dir.path()));
    TempFile one_more;
    errno = 0;
    EXPECT_EQ(one_more.create(templ.c_str()), -1);
    EXPECT_EQ(errno, EMFILE);
    files.clear();  // every owner removes its file
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // The template alone has kTempFilePathSize characters, which leaves no room for the
    // terminator. The slots are free again by now, so the error can't be EMFILE.
    const std::string too_long(kTempFilePathSize, 'x');
    EXPECT_EQ(one_more.create(too_long.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(TempFile, InstallReplacesOrRefusesToAsAsked) {
    test::TempDir dir;
    const std::string templ = dir.file(".t.XXXXXX");
    const std::string final_path = dir.file("final");
    for (InstallMode mode : {InstallMode::Replace, InstallMode::NoReplace}) {
        test::write_file(final_path, "old");
        TempFile file;
        ASSERT_EQ(file.create(templ.c_str()), 0);
        ASSERT_EQ(::write(file.fd(), "new", 3), 3);
        // Starts at -1 so that the 0 expected after a replace must have been written by the call.
        int directory_errno = -1;
        const int rc = install_temp_file(file, final_path.c_str(), mode, &directory_errno);
        if (mode == InstallMode::Replace) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(directory_errno, 0);
            EXPECT_FALSE(file.exists());
            EXPECT_EQ(test::read_file(final_path), "new");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EEXIST);
            EXPECT_TRUE(file.exists()) << "still owned, removed with its owner";
            EXPECT_EQ(test::read_file(final_path), "old");
            ::unlink(final_path.c_str());
            // The refused install left the file owned and intact, so the same object can be
            // installed once the old name is out of the way.
            EXPECT_EQ(install_temp_file(file, final_path.c_str(), mode), 0);
            EXPECT_EQ(test::read_file(final_path), "new");
        }
    }
}

}  // namespace
}  // namespace ruk
