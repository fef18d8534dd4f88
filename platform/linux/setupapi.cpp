// Device interface enumeration of the Linux stand-in. A device information
// set is a snapshot of the virtual driver's ENUMERATE reply, taken when the
// set is built; the connection is closed right after.

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/linux/driver_socket.h"
#include "platform/win32.h"

namespace {

constexpr std::uint32_t SET_MAGIC = 0x53455444;  // "DTES"

struct DeviceInfoSet {
    std::uint32_t magic = SET_MAGIC;
    // Tells this set's interface records from those of other sets; never 0.
    std::uint32_t serial = 0;
    GUID interfaceClass{};
    std::vector<std::string> devicePaths;
};

std::atomic<std::uint32_t> nextSerial{1};

DeviceInfoSet* AsSet(HDEVINFO handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    auto* set = static_cast<DeviceInfoSet*>(handle);
    return set->magic == SET_MAGIC ? set : nullptr;
}

bool SameGuid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

// An interface record carries the set's serial in its upper half and the
// member index + 1 in its lower half.
ULONG_PTR MemberTag(const DeviceInfoSet& set, std::size_t index) {
    return (static_cast<ULONG_PTR>(set.serial) << 32) | static_cast<ULONG_PTR>(index + 1);
}

bool MemberIndex(const DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA& record,
                 std::size_t* index) {
    if (record.cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return false;
    if ((record.Reserved >> 32) != set.serial) return false;
    const ULONG_PTR position = record.Reserved & 0xFFFFFFFFu;
    if (position == 0 || position > set.devicePaths.size()) return false;
    *index = static_cast<std::size_t>(position - 1);
    return true;
}

// Parses the ENUMERATE reply body: u32 count, then count times u32 n and n
// bytes. False when the body does not hold exactly that.
bool ParseSnapshot(const std::vector<std::uint8_t>& body, std::vector<std::string>* paths) {
    using driver_socket::GetU32;
    if (body.size() < 4) return false;
    const std::uint32_t count = GetU32(body.data());
    // Every entry needs at least its length word.
    if (count > (body.size() - 4) / 4) return false;
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (body.size() - at < 4) return false;
        const std::uint32_t n = GetU32(body.data() + at);
        at += 4;
        if (body.size() - at < n) return false;
        paths->emplace_back(reinterpret_cast<const char*>(body.data() + at), n);
        at += n;
    }
    return at == body.size();
}

// Asks the driver for the present interfaces of the class. Returns false with
// *error set when the driver is there but the exchange failed.
bool ReadSnapshot(const GUID& interfaceClass, std::vector<std::string>* paths, DWORD* error) {
    using namespace driver_socket;
    const int fd = Connect(error);
    if (fd < 0) {
        // Nothing listening means a host without cards, not a failure.
        return *error == ERROR_FILE_NOT_FOUND;
    }

    const Deadline deadline;
    std::uint8_t request[FRAME_HEADER_SIZE + 16];
    PutU32(request, ENUMERATE_REQUEST);
    PutU32(request + 4, 16);
    PutU32(request + 8, interfaceClass.Data1);
    request[12] = static_cast<std::uint8_t>(interfaceClass.Data2);
    request[13] = static_cast<std::uint8_t>(interfaceClass.Data2 >> 8);
    request[14] = static_cast<std::uint8_t>(interfaceClass.Data3);
    request[15] = static_cast<std::uint8_t>(interfaceClass.Data3 >> 8);
    std::memcpy(request + 16, interfaceClass.Data4, sizeof(interfaceClass.Data4));
    iovec piece{request, sizeof(request)};

    bool intact = false;
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    if (SendAll(fd, &piece, 1, deadline) && ReceiveHeader(fd, &type, &length, deadline) &&
        type == ENUMERATE_REPLY && length <= MAX_BODY) {
        std::vector<std::uint8_t> body(length);
        intact = ReceiveAll(fd, body.data(), body.size(), deadline) && ParseSnapshot(body, paths);
    }
    close(fd);
    if (!intact) {
        paths->clear();
        *error = ERROR_DEVICE_NOT_CONNECTED;
    }
    return intact;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR, HWND, DWORD) {
    if (classGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new (std::nothrow) DeviceInfoSet;
    if (set == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    set->serial = nextSerial.fetch_add(1);
    if (set->serial == 0) set->serial = nextSerial.fetch_add(1);
    set->interfaceClass = *classGuid;

    DWORD error = ERROR_SUCCESS;
    bool read = false;
    try {
        read = ReadSnapshot(*classGuid, &set->devicePaths, &error);
    } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!read) {
        delete set;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo,
                                 const GUID* classGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData) {
    DeviceInfoSet* set = AsSet(handle);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Sets hold interfaces only; there are no device records to filter by.
    if (deviceInfo != nullptr || classGuid == nullptr || interfaceData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (!SameGuid(*classGuid, set->interfaceClass) || memberIndex >= set->devicePaths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    interfaceData->InterfaceClassGuid = set->interfaceClass;
    interfaceData->Flags = SPINT_ACTIVE;
    interfaceData->Reserved = MemberTag(*set, memberIndex);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                      DWORD detailSize, DWORD* requiredSize,
                                      PSP_DEVINFO_DATA deviceInfo) {
    DeviceInfoSet* set = AsSet(handle);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::size_t index = 0;
    if (interfaceData == nullptr || deviceInfo != nullptr ||
        !MemberIndex(*set, *interfaceData, &index)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((detail == nullptr && detailSize != 0) ||
        (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }

    const std::string& path = set->devicePaths[index];
    const std::size_t needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                               path.size() + 1;
    if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(needed);
    if (detail == nullptr || detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The path runs on past the record's declared one-character field.
    char* to = reinterpret_cast<char*>(detail) +
               offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    std::memcpy(to, path.data(), path.size());
    to[path.size()] = '\0';
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    DeviceInfoSet* set = AsSet(handle);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete set;
    return TRUE;
}
