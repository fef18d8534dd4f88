#include "platform/win32.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 code units");

namespace {

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Code pages whose conversion refuses both a default character and
// WC_NO_BEST_FIT_CHARS (the Unicode encodings, ISO-2022, GB18030, ISCII, symbol).
bool TakesNoDefaultChar(UINT codePage) {
    return codePage == CP_UTF8 || codePage == CP_UTF7 || codePage == 42 || codePage == 54936 ||
           codePage == 52936 || (codePage >= 50220 && codePage <= 50229) ||
           (codePage >= 57002 && codePage <= 57011);
}

}  // namespace

std::string CardNameToConsoleText(const char16_t* name, std::size_t maxUnits) {
    if (name == nullptr) return std::string();
    std::size_t length = 0;
    while (length < maxUnits && name[length] != 0) ++length;
    if (length == 0) return std::string();
    if (length > static_cast<std::size_t>(INT_MAX)) length = INT_MAX;

    // A surrogate without its partner is no character in any code page; the
    // Unicode code pages would show it as U+FFFD, so it is replaced here.
    std::wstring units(length, L'\0');
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t unit = name[i];
        if (IsHighSurrogate(unit) && i + 1 < length && IsLowSurrogate(name[i + 1])) {
            units[i] = static_cast<wchar_t>(unit);
            units[i + 1] = static_cast<wchar_t>(name[i + 1]);
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            units[i] = L'?';
        } else {
            units[i] = static_cast<wchar_t>(unit);
        }
    }

    // Without a console the output code page is reported as 0, the ANSI one.
    const UINT codePage = GetConsoleOutputCP();
    const bool plain = TakesNoDefaultChar(codePage);
    const DWORD flags = plain ? 0 : WC_NO_BEST_FIT_CHARS;
    const char defaultChar = '?';
    const LPCCH defaultCharArg = plain ? nullptr : &defaultChar;
    const int unitCount = static_cast<int>(length);

    const int size = WideCharToMultiByte(codePage, flags, units.data(), unitCount, nullptr, 0,
                                         defaultCharArg, nullptr);
    if (size <= 0) return std::string(length, '?');
    std::string text(static_cast<std::size_t>(size), '\0');
    const int written = WideCharToMultiByte(codePage, flags, units.data(), unitCount, &text[0],
                                            size, defaultCharArg, nullptr);
    if (written <= 0) return std::string(length, '?');
    text.resize(static_cast<std::size_t>(written));
    return text;
}

bool AnsiPathToUtf16(const char* path, std::size_t length, std::u16string& out) {
    if (length == 0) {
        out.clear();
        return true;
    }
    if (path == nullptr || length > static_cast<std::size_t>(INT_MAX)) return false;
    const int byteCount = static_cast<int>(length);
    const int size =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, byteCount, nullptr, 0);
    if (size <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    const int written =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, byteCount, &wide[0], size);
    if (written <= 0) return false;
    out.assign(reinterpret_cast<const char16_t*>(wide.data()), static_cast<std::size_t>(written));
    return true;
}

bool OpenMissingStandardStreams() { return true; }

namespace {

std::atomic<HANDLE> consoleInput{nullptr};
std::atomic<DWORD> consoleInputMode{0};
std::atomic<bool> controlHandlerAdded{false};

// Runs on a thread that Windows starts for the event. While the input mode is
// 0, Ctrl+C is a key for the card and raises no event; any event that does
// come (a closed window, logoff, shutdown, Ctrl+Break, an event sent by
// another program) ends the process once the handlers have returned, so the
// console is given back first. FALSE: the default handler goes on.
BOOL WINAPI RestoreConsoleInput(DWORD /*event*/) {
    const HANDLE input = consoleInput.load();
    if (input != nullptr) (void)SetConsoleMode(input, consoleInputMode.load());
    return FALSE;
}

}  // namespace

void RestoreConsoleInputModeOnExit(HANDLE input, DWORD mode) {
    consoleInputMode.store(mode);
    consoleInput.store(input);
    if (!controlHandlerAdded.exchange(true)) (void)SetConsoleCtrlHandler(RestoreConsoleInput, TRUE);
}

void SetStandardOutputBinary() { _setmode(_fileno(stdout), _O_BINARY); }
