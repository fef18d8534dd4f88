// File-system calls of the Linux stand-in. Both accept '\' as well as '/'
// as a separator, so Windows-style folder texts from the command line work.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

// The Win32 error that Windows reports for the same file-system condition.
DWORD ErrorFromErrno(int error) {
    switch (error) {
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOENT:
        case ENOTDIR:  // a component is a file: Windows calls that a missing path
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_NAME;
        case EFAULT:
            return ERROR_NOACCESS;
        default:
            return ERROR_GEN_FAILURE;
    }
}

std::string WithSlashes(const char* path) {
    std::string converted(path);
    for (char& c : converted) {
        if (c == '\\') c = '/';
    }
    return converted;
}

// Adds the components of `path` to `parts`, folding "." and ".." as text, the
// way Windows resolves a full path without looking at the disk. ".." at the
// root stays at the root.
void AppendComponents(const std::string& path, std::vector<std::string>* parts) {
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts->empty()) parts->pop_back();
        } else if (!part.empty() && part != ".") {
            parts->push_back(part);
        }
        at = end + 1;
    }
}

bool FullPath(const char* fileName, std::string* full, DWORD* error) {
    const std::string name = WithSlashes(fileName);
    std::vector<std::string> parts;
    if (name[0] != '/') {
        char* current = getcwd(nullptr, 0);
        if (current == nullptr) {
            *error = ErrorFromErrno(errno);
            return false;
        }
        const std::string base(current);
        std::free(current);
        AppendComponents(base, &parts);
    }
    AppendComponents(name, &parts);

    full->assign("/");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) full->push_back('/');
        full->append(parts[i]);
    }
    // A name that ends with a separator names a folder and keeps it.
    if (name.back() == '/' && !parts.empty()) full->push_back('/');
    return true;
}

}  // namespace

DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (fileName[0] == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string full;
    DWORD error = ERROR_SUCCESS;
    try {
        if (!FullPath(fileName, &full, &error)) {
            SetLastError(error);
            return 0;
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }

    // Too small a buffer gets nothing; the result is then the size needed,
    // terminator included.
    if (buffer == nullptr || full.size() >= bufferLength) {
        return static_cast<DWORD>(full.size() + 1);
    }
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    if (filePart != nullptr) {
        // A folder (trailing separator) or the root has no file part.
        *filePart = full.back() == '/' ? nullptr : buffer + full.rfind('/') + 1;
    }
    return static_cast<DWORD>(full.size());
}

BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES) {
    if (pathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pathName[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::string path;
    try {
        path = WithSlashes(pathName);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (mkdir(path.c_str(), 0777) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
