#pragma once
// An in-process card behind the Win32 device calls: every DeviceIoControl
// completes at once with 600 bytes and status 0, so what an operation costs
// beyond it is the card access layer's own work.

#include <cstdint>

#include "platform/win32.h"

// Device-control calls made so far (all threads).
std::uint64_t FakeDeviceCalls();

// A handle value that the fake device answers on.
HANDLE FakeDeviceHandle();
