// GetFullPathNameA and CreateDirectoryA of the Linux stand-in: the Windows
// results (lexical resolution, the buffer-size rule, error codes) on POSIX.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/win32.h"
#include "tests/platform/driver_replies.h"

namespace {

// Runs each test in a private current directory.
class FileSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char* old = getcwd(nullptr, 0);
        ASSERT_NE(old, nullptr);
        oldCwd_ = old;
        free(old);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        char* now = getcwd(nullptr, 0);
        cwd_ = now;
        free(now);
    }
    void TearDown() override { EXPECT_EQ(chdir(oldCwd_.c_str()), 0); }

    std::string Resolve(const char* name) {
        char buffer[MAX_PATH];
        const DWORD length = GetFullPathNameA(name, MAX_PATH, buffer, nullptr);
        if (length == 0 || length >= MAX_PATH) return "<" + std::to_string(length) + ">";
        EXPECT_EQ(std::strlen(buffer), length);
        return buffer;
    }

    TempDir dir_;
    std::string oldCwd_;
    std::string cwd_;
};

TEST_F(FileSystemTest, FullPathIsResolvedAsText) {
    const std::string parent = cwd_.substr(0, cwd_.rfind('/'));
    const struct {
        const char* name;
        std::string expected;
    } cases[] = {
        {"sub/file", cwd_ + "/sub/file"},
        {"sub\\file", cwd_ + "/sub/file"},
        {"/abs/x", "/abs/x"},
        {"\\abs\\x", "/abs/x"},
        {".", cwd_},
        {"./a/./b/.", cwd_ + "/a/b"},
        {"..", parent},
        {"a/../b", cwd_ + "/b"},
        {"a//b\\\\/c", cwd_ + "/a/b/c"},
        {"/../..", "/"},
        {"/a/../../b", "/b"},
        {"logs\\", cwd_ + "/logs/"},
        {"missing/not/there", cwd_ + "/missing/not/there"},  // no existence check
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Resolve(c.name), c.expected) << c.name;
    }
}

TEST_F(FileSystemTest, FullPathFilePart) {
    const struct {
        const char* name;
        const char* filePart;  // null: none
    } cases[] = {{"sub/file.txt", "file.txt"}, {"sub/", nullptr}, {"/", nullptr}};
    for (const auto& c : cases) {
        char buffer[MAX_PATH];
        char* filePart = buffer;
        ASSERT_NE(GetFullPathNameA(c.name, MAX_PATH, buffer, &filePart), 0u) << c.name;
        if (c.filePart == nullptr) {
            EXPECT_EQ(filePart, nullptr) << c.name;
        } else {
            ASSERT_NE(filePart, nullptr) << c.name;
            EXPECT_STREQ(filePart, c.filePart);
        }
    }
}

TEST_F(FileSystemTest, FullPathBufferRule) {
    const std::string full = cwd_ + "/some/name";
    const DWORD length = static_cast<DWORD>(full.size());
    const struct {
        DWORD bufferLength;
        DWORD result;
        bool written;
    } cases[] = {
        {length + 1, length, true},    // the path and its NUL just fit
        {length + 50, length, true},
        {length, length + 1, false},   // one short: the size needed, NUL included
        {1, length + 1, false},
        {0, length + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bufferLength);
        std::string buffer(length + 50, '#');
        EXPECT_EQ(GetFullPathNameA("some/name", c.bufferLength, &buffer[0], nullptr), c.result);
        if (c.written) {
            EXPECT_EQ(buffer.substr(0, length + 1), full + '\0');
            EXPECT_EQ(buffer.substr(length + 1), std::string(49, '#'));
        } else {
            EXPECT_EQ(buffer, std::string(length + 50, '#'));
        }
    }
    EXPECT_EQ(GetFullPathNameA("some/name", 0, nullptr, nullptr), length + 1);
}

TEST_F(FileSystemTest, FullPathFailures) {
    char buffer[MAX_PATH];
    EXPECT_EQ(GetFullPathNameA("", MAX_PATH, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(GetFullPathNameA(nullptr, MAX_PATH, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A current directory that was removed cannot anchor a relative name; an
    // absolute one needs none.
    ASSERT_EQ(mkdir("gone", 0700), 0);
    ASSERT_EQ(chdir("gone"), 0);
    ASSERT_EQ(rmdir((cwd_ + "/gone").c_str()), 0);
    EXPECT_EQ(GetFullPathNameA("x", MAX_PATH, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetFullPathNameA("/x", MAX_PATH, buffer, nullptr), 2u);
}

TEST_F(FileSystemTest, CreateDirectoryErrors) {
    std::ofstream(cwd_ + "/file").put('x');
    ASSERT_EQ(mkdir("existing", 0700), 0);
    const std::string longName(300, 'n');
    const struct {
        std::string path;
        BOOL result;
        DWORD error;
    } cases[] = {
        {cwd_ + "/new", TRUE, 0},
        {cwd_ + "\\new2\\", TRUE, 0},
        {"relative", TRUE, 0},
        {cwd_ + "/existing", FALSE, ERROR_ALREADY_EXISTS},
        {cwd_ + "/file", FALSE, ERROR_ALREADY_EXISTS},
        {cwd_ + "/missing/sub", FALSE, ERROR_PATH_NOT_FOUND},
        {cwd_ + "/file/sub", FALSE, ERROR_PATH_NOT_FOUND},
        {cwd_ + "/" + longName, FALSE, ERROR_FILENAME_EXCED_RANGE},
        {"", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SetLastError(0);
        EXPECT_EQ(CreateDirectoryA(c.path.c_str(), nullptr), c.result);
        if (c.result) {
            struct stat info;
            std::string made = c.path;
            for (char& ch : made) ch = ch == '\\' ? '/' : ch;
            ASSERT_EQ(stat(made.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
        } else {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST_F(FileSystemTest, CreateDirectoryWithoutPermission) {
    if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
    ASSERT_EQ(mkdir("locked", 0500), 0);
    EXPECT_FALSE(CreateDirectoryA((cwd_ + "/locked/sub").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
