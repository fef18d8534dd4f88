#pragma once
// The host's text: the few places where the Windows and the Linux build truly
// differ (the console's character set, the ANSI file names, standard output's
// line ends, the standard streams at start, the console given back when the
// process is ended from outside), one small function each.
// platform/windows/host_text.cpp and platform/linux/host_text.cpp each define
// them (the console's restore on Linux lives with the console, in
// platform/linux/console.cpp); the build links one of the two.

#include <cstddef>
#include <string>

#include "platform/win32.h"

// A card name as the console shows it: UTF-16 read up to its first zero code
// unit, or up to maxUnits when the field holds no terminator, converted to the
// console's character set (the console output code page on Windows, UTF-8 on
// Linux). Code units that do not convert are shown as '?'.
std::string CardNameToConsoleText(const char16_t* name, std::size_t maxUnits);

// A path as the ANSI file-name functions return it, converted to UTF-16 (the
// system's ANSI code page on Windows, UTF-8 on Linux). Returns false when the
// bytes are not valid text in that character set.
bool AnsiPathToUtf16(const char* path, std::size_t length, std::u16string& out);

// Makes sure descriptors 0, 1 and 2 exist before the program opens anything:
// a closed one would be handed to the next file or connection opened, a
// card's driver connection say, and printing would then write into it. A
// missing one is opened on the null device in the direction that makes its
// use fail, as a closed stream does. Nothing to do on Windows, where a
// missing standard handle is never given to another object. Returns false
// when a missing descriptor cannot be opened.
bool OpenMissingStandardStreams();

// From now on, when the process is ended or stopped from outside while the
// console input mode of `input` is changed, `mode` (the one found before the
// change) is set back first, so the operator's console is never left raw.
// Windows: a console control handler, for the close, logoff and shutdown
// events and the break events. Linux: handlers for SIGINT, SIGTERM, SIGHUP,
// SIGQUIT and SIGPIPE, which set the terminal back and then end the process
// by the signal, and for SIGTSTP and SIGCONT, which set it back before the
// stop and change it again after. Signals the process was started ignoring
// stay ignored.
void RestoreConsoleInputModeOnExit(HANDLE input, DWORD mode);

// Standard output without line-end translation, so that a program writes the
// same bytes on every build (the Windows C runtime turns "\n" into "\r\n").
void SetStandardOutputBinary();
