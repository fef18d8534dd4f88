// Named mutexes of the Linux stand-in: an advisory lock (flock) on a file
// named after the mutex, so that processes of one user exclude each other the
// way Windows named mutexes do. The lock belongs to the open file: the kernel
// gives it up when its holder ends, however it ends, which is what an
// abandoned mutex is on Windows. Unlike a Windows mutex it is owned by the
// handle, not by a thread; the program takes one on one thread only.
//
// The lock files live in a folder that only the user can change, so no other
// user can plant a link or take the lock away: the folder of the driver
// socket, else $XDG_RUNTIME_DIR, else /tmp/qvt550-<uid>, each taken only when
// it is a real folder (no symbolic link), owned by the user and writable by
// nobody else.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/linux/driver_socket.h"
#include "platform/linux/handles.h"
#include "platform/win32.h"

namespace {

struct NamedMutex : PlatformObject {
    explicit NamedMutex(int file) : PlatformObject{HandleKind::Mutex}, fd(file) {}
    int fd;
    DWORD depth = 0;  // waits that succeeded minus releases
};

constexpr std::size_t MAX_NAME = 200;
const char* const NAMESPACES[] = {"Global\\", "Local\\"};

NamedMutex* AsMutex(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    auto* object = static_cast<PlatformObject*>(handle);
    if (object->kind != HandleKind::Mutex) return nullptr;
    return static_cast<NamedMutex*>(object);
}

// The name without its namespace prefix; empty when it cannot name a file.
std::string FileStem(const char* name) {
    std::string stem(name);
    for (const char* prefix : NAMESPACES) {
        const std::size_t length = std::strlen(prefix);
        if (stem.compare(0, length, prefix) == 0) {
            stem.erase(0, length);
            break;
        }
    }
    if (stem.size() > MAX_NAME || stem.empty() || stem[0] == '.') return std::string();
    for (char c : stem) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain) return std::string();
    }
    return stem;
}

// An open folder that only this user can change, or -1.
int OpenPrivateFolder(const std::string& path) {
    if (path.empty()) return -1;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int OpenLockFolder() {
    int fd = OpenPrivateFolder(FolderOf(driver_socket::DriverSocketPath()));
    if (fd >= 0) return fd;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr) {
        fd = OpenPrivateFolder(runtime);
        if (fd >= 0) return fd;
    }
    // Made if missing; taken only if it is ours, whoever made it.
    const std::string own = "/tmp/qvt550-" + std::to_string(geteuid());
    if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    return OpenPrivateFolder(own);
}

}  // namespace

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES mutexAttributes, BOOL initialOwner, LPCSTR name) {
    if (mutexAttributes != nullptr || initialOwner != FALSE || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string file;
    try {
        file = FileStem(name);
        if (file.empty()) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
        file += ".lock";
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    const int folder = OpenLockFolder();
    if (folder < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Never through a link, never blocking on a FIFO; only a regular file of
    // the user's own is a lock.
    constexpr int FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool existed = false;
    int fd = openat(folder, file.c_str(), FLAGS | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        existed = true;
        fd = openat(folder, file.c_str(), FLAGS);
    }
    const int openError = errno;
    close(folder);
    if (fd < 0) {
        SetLastError(openError == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }

    auto* mutex = new (std::nothrow) NamedMutex(fd);
    if (mutex == nullptr) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return mutex;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    NamedMutex* mutex = AsMutex(handle);
    if (mutex == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (mutex->depth > 0) {
        ++mutex->depth;  // already held through this handle
        return WAIT_OBJECT_0;
    }
    // flock has no time limit of its own: try, and sleep a little longer
    // after each miss, up to the limit.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto pause = std::chrono::milliseconds(1);
    constexpr auto LONGEST_PAUSE = std::chrono::milliseconds(10);
    for (;;) {
        if (flock(mutex->fd, LOCK_EX | LOCK_NB) == 0) {
            mutex->depth = 1;
            return WAIT_OBJECT_0;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            SetLastError(errno == ENOLCK ? ERROR_NO_SYSTEM_RESOURCES : ERROR_GEN_FAILURE);
            return WAIT_FAILED;
        }
        if (milliseconds != INFINITE) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            const auto limit = std::chrono::milliseconds(milliseconds);
            if (waited >= limit) return WAIT_TIMEOUT;
            pause = std::min(pause, limit - waited);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, LONGEST_PAUSE);
    }
}

BOOL ReleaseMutex(HANDLE handle) {
    NamedMutex* mutex = AsMutex(handle);
    if (mutex == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (mutex->depth == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--mutex->depth == 0) flock(mutex->fd, LOCK_UN);
    return TRUE;
}

bool CloseMutexHandle(PlatformObject* object) {
    auto* mutex = static_cast<NamedMutex*>(object);
    close(mutex->fd);  // gives up the lock with the file
    delete mutex;
    return true;
}
