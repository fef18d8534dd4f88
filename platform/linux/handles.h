#pragma once
// What a HANDLE points to in the Linux stand-in. Every handle that the stand-in
// gives out starts with a HandleKind, so CloseHandle and the console functions
// can tell a card's device connection from a standard stream.

#include <cstdint>

enum class HandleKind : std::uint32_t {
    Device = 0x44455643,   // a card opened with CreateFileA (device_io.cpp)
    Console = 0x434F4E53,  // a standard stream from GetStdHandle (console.cpp)
    Mutex = 0x4D555458,    // a named mutex from CreateMutexA (named_mutex.cpp)
};

struct PlatformObject {
    HandleKind kind;
};

// The standard stream behind a console handle; fd is 0, 1 or 2.
struct ConsoleStream : PlatformObject {
    int fd;
};

// Closes and frees a device handle (device_io.cpp).
bool CloseDeviceHandle(PlatformObject* object);
// Closes and frees a mutex handle, giving up the lock if it is held
// (named_mutex.cpp).
bool CloseMutexHandle(PlatformObject* object);
