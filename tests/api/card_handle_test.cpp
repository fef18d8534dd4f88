// Ownership of the opened handles, with the card access layer bound to a fake
// platform that records every open and every close.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "api/card_discovery.h"
#include "platform/win32.h"

namespace {

std::vector<std::string> interfacePaths;
std::vector<std::string> openedPaths;
std::vector<HANDLE> closedHandles;
int setsReleased = 0;
int fakeSet = 0;
DWORD lastError = ERROR_SUCCESS;
std::uintptr_t nextHandle = 0x1000;

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID*, PCSTR, HWND, DWORD) { return &fakeSet; }

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData) {
    if (index >= interfacePaths.size()) {
        lastError = ERROR_NO_MORE_ITEMS;
        return FALSE;
    }
    interfaceData->Reserved = index;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                      DWORD* requiredSize, PSP_DEVINFO_DATA) {
    const std::string& path = interfacePaths.at(interfaceData->Reserved);
    const std::size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    const auto needed = static_cast<DWORD>(offset + path.size() + 1);
    if (requiredSize != nullptr) *requiredSize = needed;
    if (detail == nullptr || size < needed) {
        lastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    std::memcpy(reinterpret_cast<char*>(detail) + offset, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) {
    ++setsReleased;
    return TRUE;
}

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    openedPaths.push_back(fileName);
    if (std::strncmp(fileName, "refuse", 6) == 0) {
        lastError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(nextHandle++);
}

BOOL CloseHandle(HANDLE handle) {
    closedHandles.push_back(handle);
    return TRUE;
}

BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    lastError = ERROR_INVALID_FUNCTION;
    return FALSE;
}

DWORD GetLastError() { return lastError; }

namespace {

TEST(CardHandle, OneHandlePerOpenedInterfaceClosedOnceByItsLastOwner) {
    interfacePaths = {"refuse0", "card1", std::string(244, 'x'), "card3"};
    CardList list;
    DiscoverCards(list);

    // A path that does not fit with its suffix is never opened, not even cut.
    const std::vector<std::string> expectedOpens = {
        "refuse0\\HALVERON\\550API", "card1\\HALVERON\\550API", "card3\\HALVERON\\550API"};
    EXPECT_EQ(openedPaths, expectedOpens);
    EXPECT_EQ(setsReleased, 1);
    ASSERT_EQ(list.size(), 2u);
    const HANDLE first = *list[0];
    const HANDLE second = *list[1];
    EXPECT_NE(first, second);

    CardHandle copy = list[1];
    EXPECT_EQ(copy.get(), list[1].get());  // the same cell, not a second handle
    list.clear();
    EXPECT_EQ(closedHandles, std::vector<HANDLE>{first});  // the copy keeps its handle open
    copy.reset();
    EXPECT_EQ(closedHandles, (std::vector<HANDLE>{first, second}));
}

}  // namespace
