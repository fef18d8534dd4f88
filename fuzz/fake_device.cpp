#include "fuzz/fake_device.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace fake_device {

const char CURRENT_FOLDER[] = "/fuzz/current";

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Any distinct non-null value: nothing dereferences it.
int cardObject;

// The terminal's input thread may call in beside the main thread.
std::mutex mutex;
std::function<Reply(DWORD)> replySource;
std::vector<Call> calls;
FileSystem files;
Mutexes locks;
int mutexObject;

}  // namespace

HANDLE CardHandle() { return &cardObject; }

void Reset(std::function<Reply(DWORD)> source) {
    std::lock_guard<std::mutex> lock(mutex);
    replySource = std::move(source);
    calls.clear();
    files = FileSystem();
    locks = Mutexes();
}

const std::vector<Call>& Calls() { return calls; }

FileSystem& Files() { return files; }

Mutexes& Locks() { return locks; }

}  // namespace fake_device

using namespace fake_device;

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD errorCode) { lastError = errorCode; }
void Sleep(DWORD) {}

BOOL DeviceIoControl(HANDLE handle, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
    Call call;
    call.device = handle;
    call.code = ioControlCode;
    call.inSize = inBufferSize;
    call.outSize = outBufferSize;
    call.hasByteCount = bytesReturned != nullptr;
    call.overlapped = overlapped != nullptr;
    if (inBuffer != nullptr) {
        const auto* in = static_cast<const std::uint8_t*>(inBuffer);
        call.request.assign(in, in + inBufferSize);
    }
    std::lock_guard<std::mutex> lock(fake_device::mutex);
    calls.push_back(std::move(call));

    const Reply reply = replySource ? replySource(ioControlCode) : Reply();
    // A driver may leave anything in the output buffer, also when it fails;
    // the caller must not trust it then.
    if (outBuffer != nullptr) {
        std::memcpy(outBuffer, reply.packet,
                    outBufferSize < PACKET_SIZE ? outBufferSize : PACKET_SIZE);
    }
    if (bytesReturned != nullptr) *bytesReturned = reply.bytesReturned;
    if (!reply.result) SetLastError(reply.lastError);
    return reply.result;
}

BOOL CloseHandle(HANDLE handle) {
    if (handle == &mutexObject) --locks.open;
    return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR name) {
    locks.names.push_back(name);
    if (locks.failedCreates > 0) {
        --locks.failedCreates;
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    ++locks.open;
    return &mutexObject;
}
DWORD WaitForSingleObject(HANDLE handle, DWORD) {
    if (handle != &mutexObject) return WAIT_FAILED;
    if (locks.waitResult == WAIT_OBJECT_0 || locks.waitResult == WAIT_ABANDONED) ++locks.held;
    return locks.waitResult;
}
BOOL ReleaseMutex(HANDLE handle) {
    if (handle != &mutexObject || locks.held == 0) return FALSE;
    --locks.held;
    return TRUE;
}

// Discovery is not fuzzed here: there are no interfaces to enumerate.
HDEVINFO SetupDiGetClassDevsA(const GUID*, PCSTR, HWND, DWORD) { return INVALID_HANDLE_VALUE; }
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                 PSP_DEVICE_INTERFACE_DATA) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD, DWORD*,
                                      PSP_DEVINFO_DATA) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) { return TRUE; }
HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

// The console has no input and swallows output.
namespace {
int consoleObject;
}
HANDLE GetStdHandle(DWORD) { return &consoleObject; }
BOOL GetConsoleMode(HANDLE, LPDWORD mode) {
    if (mode != nullptr) *mode = 0;
    return TRUE;
}
BOOL SetConsoleMode(HANDLE, DWORD) { return TRUE; }
void RestoreConsoleInputModeOnExit(HANDLE, DWORD) {}
BOOL ReadConsoleA(HANDLE, LPVOID, DWORD, LPDWORD charsRead, LPVOID) {
    if (charsRead != nullptr) *charsRead = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
BOOL WriteConsoleA(HANDLE, const void*, DWORD charsToWrite, LPDWORD charsWritten, LPVOID) {
    if (charsWritten != nullptr) *charsWritten = charsToWrite;
    return TRUE;
}

DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart) {
    if (filePart != nullptr) *filePart = nullptr;
    if (fileName == nullptr || files.pathMode == PathMode::Fail || fileName[0] == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string full = fileName[0] == '/' ? std::string(fileName)
                                          : std::string(CURRENT_FOLDER) + "/" + fileName;
    if (files.pathMode == PathMode::TooLong) full.resize(4096, 'x');
    // As on Windows: the length without the NUL when it fits, else the size
    // the buffer would need, NUL included, and the buffer is left alone.
    if (full.size() + 1 > bufferLength) return static_cast<DWORD>(full.size() + 1);
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    return static_cast<DWORD>(full.size());
}

BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES) {
    files.created.emplace_back(pathName != nullptr ? pathName : "");
    if (files.createSucceeds) return TRUE;
    SetLastError(files.createError);
    return FALSE;
}
