#pragma once
// A card driver that answers from the fuzz input instead of a socket. It
// defines the Win32 names of platform/win32.h that the card access layer and
// the command handlers call, so a fuzz target links it in place of
// qvt_platform: every reply (result, last error, byte count, the whole
// response packet) is whatever the target hands it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace fake_device {

constexpr std::size_t PACKET_SIZE = 600;

// What one DeviceIoControl call returns.
struct Reply {
    BOOL result = TRUE;
    DWORD lastError = ERROR_SUCCESS;  // set only when result is FALSE
    DWORD bytesReturned = PACKET_SIZE;
    std::uint8_t packet[PACKET_SIZE] = {};  // written to the output buffer
};

// One DeviceIoControl call as the caller made it.
struct Call {
    HANDLE device = nullptr;
    DWORD code = 0;
    DWORD inSize = 0;
    DWORD outSize = 0;
    bool hasByteCount = false;
    bool overlapped = false;
    std::vector<std::uint8_t> request;  // the input buffer, inSize bytes
};

// The handle value that the targets pass as an open card.
HANDLE CardHandle();

// Forgets the calls and sets what the next calls answer. The source is asked
// once per DeviceIoControl call.
void Reset(std::function<Reply(DWORD code)> source);
const std::vector<Call>& Calls();

// What GetFullPathNameA does: resolve like the Linux stand-in (relative names
// against a fixed current folder), fail, or report a size it cannot hold.
enum class PathMode { Resolve, Fail, TooLong };
// CreateDirectoryA never touches the host: it succeeds, or fails with `error`.
struct FileSystem {
    PathMode pathMode = PathMode::Resolve;
    bool createSucceeds = true;
    DWORD createError = ERROR_ALREADY_EXISTS;
    std::vector<std::string> created;  // the folders it was asked to create
};
FileSystem& Files();

// Named mutexes: CreateMutexA fails in the namespaces asked for (Global\ and
// Local\ in turn), and WaitForSingleObject answers `waitResult`. The counts
// show whether every lock taken is given back and every handle closed.
struct Mutexes {
    int failedCreates = 0;  // this many creations fail, then they succeed
    DWORD waitResult = WAIT_OBJECT_0;
    std::vector<std::string> names;  // the names asked for, in order
    int open = 0;                    // created and not closed
    int held = 0;                    // waited for and not released
};
Mutexes& Locks();

// The fixed current folder of GetFullPathNameA.
extern const char CURRENT_FOLDER[];

}  // namespace fake_device
