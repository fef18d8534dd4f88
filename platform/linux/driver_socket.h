#pragma once
// The client end of the virtual card driver's Unix socket, shared by device
// enumeration (setupapi.cpp) and device I/O (device_io.cpp). Framing: u32
// type, u32 length, then the body; every integer little-endian. Every wait is
// bounded by the reply deadline, so a driver that stops answering never hangs
// the caller.

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace driver_socket {

constexpr std::uint32_t ENUMERATE_REQUEST = 1;
constexpr std::uint32_t OPEN_REQUEST = 2;
constexpr std::uint32_t IOCTL_REQUEST = 3;
constexpr std::uint32_t ENUMERATE_REPLY = 0x81;
constexpr std::uint32_t OPEN_REPLY = 0x82;
constexpr std::uint32_t IOCTL_REPLY = 0x83;
constexpr std::uint32_t MAX_BODY = 65536;
constexpr std::size_t FRAME_HEADER_SIZE = 8;

inline void PutU32(std::uint8_t* to, std::uint32_t value) {
    to[0] = static_cast<std::uint8_t>(value);
    to[1] = static_cast<std::uint8_t>(value >> 8);
    to[2] = static_cast<std::uint8_t>(value >> 16);
    to[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint32_t GetU32(const std::uint8_t* from) {
    return static_cast<std::uint32_t>(from[0]) | (static_cast<std::uint32_t>(from[1]) << 8) |
           (static_cast<std::uint32_t>(from[2]) << 16) |
           (static_cast<std::uint32_t>(from[3]) << 24);
}

// The point in time by which a whole request/reply pair must be done.
class Deadline {
  public:
    // Starts now, with the current reply timeout.
    Deadline();
    // Milliseconds left, 0 once passed.
    int RemainingMilliseconds() const;

  private:
    std::chrono::steady_clock::time_point end_;
};

// QVT550_DRIVER_SOCKET, else $XDG_RUNTIME_DIR/qvt550-driver.sock, else
// /tmp/qvt550-driver-<uid>.sock.
std::string SocketPath();

// A new connection to the driver, or -1 with *error set: ERROR_FILE_NOT_FOUND
// when nothing listens, another Win32 code when the socket cannot be reached.
int Connect(DWORD* error);

// Sends every byte of the pieces; false when the connection broke or the
// deadline passed. The pieces are consumed.
bool SendAll(int fd, iovec* pieces, int count, const Deadline& deadline);

// Receives exactly `length` bytes; false on a closed or broken connection or
// when the deadline passed.
bool ReceiveAll(int fd, void* buffer, std::size_t length, const Deadline& deadline);

// Receives a frame header: its type and body length.
bool ReceiveHeader(int fd, std::uint32_t* type, std::uint32_t* length, const Deadline& deadline);

}  // namespace driver_socket
