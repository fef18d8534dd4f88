// Text conversions of the Linux build: the console and the file names are
// UTF-8.

#include "platform/host_text.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/utf.h"

std::string CardNameToConsoleText(const char16_t* name, std::size_t maxUnits) {
    if (name == nullptr) return std::string();
    return Utf16ToUtf8(name, Utf16Length(name, maxUnits));
}

bool AnsiPathToUtf16(const char* path, std::size_t length, std::u16string& out) {
    return Utf8ToUtf16(path, length, out);
}

void SetStandardOutputBinary() {}

bool OpenMissingStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Input opened for writing only, output for reading only: every
        // read or write fails, and the descriptor is taken.
        const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened < 0) return false;
        if (opened != fd) {  // the lowest free number is fd, so never here
            const bool moved = dup2(opened, fd) == fd;
            close(opened);
            if (!moved) return false;
        }
    }
    return true;
}
