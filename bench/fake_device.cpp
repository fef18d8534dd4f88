// The fake device. Only the response words that the operations read are
// written: status, the CardInfo length word and the terminal byte count;
// the rest of the response keeps what the caller left there.

#include "bench/fake_device.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<std::uint64_t> deviceCalls{0};
thread_local DWORD lastError = ERROR_SUCCESS;
int deviceCell = 0;

void PutWord(LPVOID packet, std::size_t offset, std::uint32_t value) {
    std::memcpy(static_cast<char*>(packet) + offset, &value, sizeof(value));
}

}  // namespace

std::uint64_t FakeDeviceCalls() { return deviceCalls.load(std::memory_order_relaxed); }

HANDLE FakeDeviceHandle() { return &deviceCell; }

BOOL DeviceIoControl(HANDLE, DWORD ioControlCode, LPVOID, DWORD, LPVOID outBuffer, DWORD,
                     LPDWORD bytesReturned, LPOVERLAPPED) {
    deviceCalls.fetch_add(1, std::memory_order_relaxed);
    PutWord(outBuffer, 12, 0);
    switch (ioControlCode) {
        case 0x0022C404:  // device info: a whole record
            PutWord(outBuffer, 24, 576);
            break;
        case 0x0022C480:  // terminal output: a full piece
            PutWord(outBuffer, 24 + 256, 256);
            break;
        default:
            break;
    }
    *bytesReturned = 600;
    return TRUE;
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD errorCode) { lastError = errorCode; }

BOOL CloseHandle(HANDLE) { return TRUE; }

// Discovery is part of the same objects; it finds no card here.
HDEVINFO SetupDiGetClassDevsA(const GUID*, PCSTR, HWND, DWORD) { return INVALID_HANDLE_VALUE; }

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                 PSP_DEVICE_INTERFACE_DATA) {
    return FALSE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD, DWORD*,
                                      PSP_DEVINFO_DATA) {
    return FALSE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) { return TRUE; }

HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    return INVALID_HANDLE_VALUE;
}
