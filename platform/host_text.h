#pragma once
// The host's text: the few places where the Windows and the Linux build truly
// differ (the console's character set, the ANSI file names, standard output's
// line ends), one small function each. platform/windows/host_text.cpp and
// platform/linux/host_text.cpp each define them; the build links one of the two.

#include <cstddef>
#include <string>

// A card name as the console shows it: UTF-16 read up to its first zero code
// unit, or up to maxUnits when the field holds no terminator, converted to the
// console's character set (the console output code page on Windows, UTF-8 on
// Linux). Code units that do not convert are shown as '?'.
std::string CardNameToConsoleText(const char16_t* name, std::size_t maxUnits);

// A path as the ANSI file-name functions return it, converted to UTF-16 (the
// system's ANSI code page on Windows, UTF-8 on Linux). Returns false when the
// bytes are not valid text in that character set.
bool AnsiPathToUtf16(const char* path, std::size_t length, std::u16string& out);

// Standard output without line-end translation, so that a program writes the
// same bytes on every build (the Windows C runtime turns "\n" into "\r\n").
void SetStandardOutputBinary();
