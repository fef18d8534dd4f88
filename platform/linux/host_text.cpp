// Text conversions of the Linux build: the console and the file names are
// UTF-8.

#include "platform/host_text.h"

#include "platform/utf.h"

std::string CardNameToConsoleText(const char16_t* name, std::size_t maxUnits) {
    if (name == nullptr) return std::string();
    return Utf16ToUtf8(name, Utf16Length(name, maxUnits));
}

bool AnsiPathToUtf16(const char* path, std::size_t length, std::u16string& out) {
    return Utf8ToUtf16(path, length, out);
}

void SetStandardOutputBinary() {}
