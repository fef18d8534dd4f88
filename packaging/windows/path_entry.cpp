// path_entry add|remove FOLDER
// path_entry notify
//
// Run by the installer (add and remove as deferred custom actions, so with
// the installer's rights) to put the programs' folder on the system PATH and
// to take it off again. The PATH value is read, edited (path_list.h) and
// written back with its type kept (REG_EXPAND_SZ keeps %SystemRoot% and the
// like unexpanded); it is never written when it could not be read, and never
// when the edit changes nothing.
//
// notify tells the running programs (Explorer above all, which hands its
// environment to every console it starts) with WM_SETTINGCHANGE
// "Environment", as the System control panel does. The installer runs it
// once more at the end, in the installing user's session: the deferred
// actions may run in the service's session, whose broadcast reaches no desktop.
//
// Exit status: 0 done (also when nothing had to change), 1 wrong arguments,
// 2 the value could not be read or written.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "packaging/windows/path_list.h"

namespace {

const wchar_t kEnvironmentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const wchar_t kPathValue[] = L"Path";

// The value's text and type; false with the error in `error` when the key or
// the value cannot be read. A missing value reads as an empty REG_EXPAND_SZ.
bool ReadPath(HKEY key, std::wstring& text, DWORD& type, LONG& error) {
    DWORD size = 0;
    error = RegQueryValueExW(key, kPathValue, nullptr, &type, nullptr, &size);
    if (error == ERROR_FILE_NOT_FOUND) {
        text.clear();
        type = REG_EXPAND_SZ;
        error = ERROR_SUCCESS;
        return true;
    }
    if (error != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    // Another writer may make it grow between the two calls.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
        DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        error = RegQueryValueExW(key, kPathValue, nullptr, &type,
                                 reinterpret_cast<BYTE*>(buffer.data()), &got);
        if (error == ERROR_MORE_DATA) {
            size = got;
            continue;
        }
        if (error != ERROR_SUCCESS) return false;
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            error = ERROR_INVALID_DATA;
            return false;
        }
        // The stored text may or may not carry its terminating null.
        text.assign(buffer.data(), wcsnlen(buffer.data(), got / sizeof(wchar_t)));
        return true;
    }
    return false;
}

void Notify() {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                        SMTO_ABORTIFHUNG, 5000, &ignored);
}

int Fail(const char* what, LONG error) {
    std::fprintf(stderr, "path_entry: %s: error %ld\n", what, static_cast<long>(error));
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wcscmp(argv[1], L"notify") == 0) {
        Notify();
        return 0;
    }
    if (argc != 3 || (std::wcscmp(argv[1], L"add") != 0 && std::wcscmp(argv[1], L"remove") != 0) ||
        argv[2][0] == L'\0') {
        std::fprintf(stderr, "usage: path_entry add|remove FOLDER, or path_entry notify\n");
        return 1;
    }
    const bool add = std::wcscmp(argv[1], L"add") == 0;
    const std::wstring folder = argv[2];

    HKEY key = nullptr;
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0,
                               KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
    if (error != ERROR_SUCCESS) return Fail("cannot open the environment key", error);

    std::wstring before;
    DWORD type = REG_EXPAND_SZ;
    if (!ReadPath(key, before, type, error)) {
        RegCloseKey(key);
        return Fail("cannot read Path", error);
    }
    const std::wstring after = add ? qvt_install::AddPathEntry(before, folder)
                                   : qvt_install::RemovePathEntry(before, folder);
    if (after != before) {
        error = RegSetValueExW(key, kPathValue, 0, type, reinterpret_cast<const BYTE*>(after.c_str()),
                               static_cast<DWORD>((after.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) return Fail("cannot write Path", error);

    if (after != before) Notify();
    return 0;
}
