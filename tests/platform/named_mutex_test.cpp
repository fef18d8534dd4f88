// Named mutexes of the Linux stand-in: they exclude another process until
// released or until their holder dies, wait no longer than asked, and keep
// their lock files where no other user can reach them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/win32.h"
#include "tests/support/scratch.h"

namespace {

using qvttest::ScopedEnv;
using qvttest::TempDir;

constexpr char NAME[] = "Global\\qvt550-test-lock";
constexpr char FILE_NAME[] = "qvt550-test-lock.lock";

class NamedMutexTest : public ::testing::Test {
  protected:
    TempDir socketFolder_;
    TempDir runtimeFolder_;
    std::string socket_ = socketFolder_.path() + "/driver.sock";
    ScopedEnv socketVariable_{"QVT550_DRIVER_SOCKET", socket_.c_str()};
    ScopedEnv runtimeVariable_{"XDG_RUNTIME_DIR", runtimeFolder_.path().c_str()};
};

bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Another process holds the lock until it is killed: a wait times out until
// then and succeeds at once after, as for an abandoned Windows mutex.
TEST_F(NamedMutexTest, ExcludesAnotherProcessUntilItEnds) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const HANDLE mutex = CreateMutexA(nullptr, FALSE, NAME);
        const char taken = mutex != nullptr && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
        (void)!write(ready[1], &taken, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    ASSERT_TRUE(taken);

    // The other namespace names the same lock here.
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, "Local\\qvt550-test-lock");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(mutex, 30), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(WaitForSingleObject(mutex, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

// Two handles in one process exclude each other as two processes do; a
// release (or closing the handle) lets the other in.
TEST_F(NamedMutexTest, ReleaseAndCloseLetTheNextHolderIn) {
    const HANDLE first = CreateMutexA(nullptr, FALSE, NAME);
    const HANDLE second = CreateMutexA(nullptr, FALSE, NAME);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);  // held again by its holder
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);  // one of two levels released
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(first));
}

// The lock file goes next to the driver socket when only the user can
// change that folder, else to the runtime folder; it is the user's alone.
TEST_F(NamedMutexTest, LockFileLivesInAFolderOnlyTheUserCanChange) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, NAME);
    ASSERT_NE(mutex, nullptr);
    CloseHandle(mutex);
    struct stat info;
    ASSERT_EQ(lstat((socketFolder_.path() + "/" + FILE_NAME).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_FALSE(Exists(runtimeFolder_.path() + "/" + FILE_NAME));

    // A socket folder that others may write in, or one reached through a
    // link, is not used.
    const std::string link = runtimeFolder_.path() + "/link";
    ASSERT_EQ(symlink(socketFolder_.path().c_str(), link.c_str()), 0);
    for (const std::string& folder : {socketFolder_.path(), link}) {
        ASSERT_EQ(chmod(socketFolder_.path().c_str(), folder == link ? 0700 : 0770), 0);
        unlink((socketFolder_.path() + "/" + FILE_NAME).c_str());
        const ScopedEnv elsewhere("QVT550_DRIVER_SOCKET", (folder + "/driver.sock").c_str());
        mutex = CreateMutexA(nullptr, FALSE, NAME);
        ASSERT_NE(mutex, nullptr) << folder;
        CloseHandle(mutex);
        EXPECT_FALSE(Exists(socketFolder_.path() + "/" + FILE_NAME)) << folder;
        EXPECT_TRUE(Exists(runtimeFolder_.path() + "/" + FILE_NAME)) << folder;
        unlink((runtimeFolder_.path() + "/" + FILE_NAME).c_str());
    }
    chmod(socketFolder_.path().c_str(), 0700);
}

// What stands at the lock file's name is never followed, opened as a FIFO
// or written: a link, a FIFO and a folder are each refused.
TEST_F(NamedMutexTest, RefusesWhatIsNoRegularFile) {
    const std::string lock = socketFolder_.path() + "/" + FILE_NAME;
    const std::string target = runtimeFolder_.path() + "/target";
    std::ofstream(target) << "keep";
    const struct {
        const char* what;
        int (*plant)(const std::string& lock, const std::string& target);
    } planted[] = {
        {"link", [](const std::string& l, const std::string& t) { return symlink(t.c_str(), l.c_str()); }},
        {"fifo", [](const std::string& l, const std::string&) { return mkfifo(l.c_str(), 0600); }},
        {"folder", [](const std::string& l, const std::string&) { return mkdir(l.c_str(), 0700); }},
    };
    for (const auto& p : planted) {
        ASSERT_EQ(p.plant(lock, target), 0) << p.what;
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, NAME), nullptr) << p.what;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << p.what;
        ASSERT_EQ(remove(lock.c_str()), 0) << p.what;
    }
    std::ifstream in(target);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
}

TEST_F(NamedMutexTest, NamesThatCannotNameAFileAreRefused) {
    for (const char* name : {"Global\\", "Global\\a/b", "Local\\..", "Global\\.hidden",
                             "Global\\a b", "Global\\Local\\x"}) {
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
    }
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(GetStdHandle(STD_INPUT_HANDLE), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
