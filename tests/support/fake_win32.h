#pragma once
// A link-time fake of the Win32 names of platform/win32.h that the card access
// layer and the command handlers call: a program links it in place of
// qvt_platform (tests/api, bench/, fuzz/). The device answers from a function
// the program sets, or at once with status 0; discovery lists the interface
// paths the program sets; the console has no input and swallows output; the
// file system never touches the host; named mutexes are counted.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace fake_win32 {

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

// The handle value that stands for an open card.
HANDLE CardHandle();

// Forgets the calls and the file system's state and sets what the next calls
// answer: the source is asked once per DeviceIoControl call, which is recorded.
void Reset(std::function<Reply(DWORD code)> source);
const std::vector<Call>& Calls();

// From now on every call completes at once with 600 bytes and status 0, and
// nothing is recorded: only the words the operations read are written (the
// status, the CardInfo length word, a full terminal piece's count), the rest
// of the response keeps what the caller left there. What a call costs beyond
// it is the caller's own work.
void AnswerAtOnce();
// Device-control calls made so far, from every thread.
std::uint64_t DeviceCalls();

// Discovery. The device information set lists `interfacePaths`; CreateFileA
// of a path beginning with "refuse" fails with ERROR_ACCESS_DENIED, any other
// gets a handle value of its own.
struct Devices {
    std::vector<std::string> interfacePaths;
    std::vector<std::string> openedPaths;
    std::vector<HANDLE> closedHandles;
    int setsReleased = 0;
};
Devices& Discovery();

// What GetFullPathNameA does: resolve like the Linux stand-in (relative names
// against a fixed current folder), fail, or report a size it cannot hold.
enum class PathMode { Resolve, Fail, TooLong };
// CreateDirectoryA succeeds, or fails with `createError`.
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

}  // namespace fake_win32
