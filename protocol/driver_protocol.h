#pragma once
// The virtual card driver protocol, as the Linux stand-in (platform/linux),
// qvtsim (sim/) and the benchmarks' floor clients (bench/) speak it on the
// driver's socket. Header only but for DriverSocketPath (Linux). A frame is a u32 type, a u32 body length and the body;
// every integer is little-endian. A reply's type is its request's with
// REPLY_FLAG set.
//
// The conformance suite's driver (tests/conformance), the Wine bridge driver
// (tests/wine/bridge, in C) and the fuzzers keep their own copies of these
// facts on purpose: written from the protocol page, they check this one.

#include <cstddef>
#include <cstdint>
#include <string>

namespace driver_protocol {

constexpr std::uint32_t ENUMERATE_REQUEST = 1;
constexpr std::uint32_t OPEN_REQUEST = 2;
constexpr std::uint32_t IOCTL_REQUEST = 3;
constexpr std::uint32_t AUTH_REQUEST = 4;  // TCP only, and first there
constexpr std::uint32_t REPLY_FLAG = 0x80;
constexpr std::uint32_t ENUMERATE_REPLY = ENUMERATE_REQUEST | REPLY_FLAG;
constexpr std::uint32_t OPEN_REPLY = OPEN_REQUEST | REPLY_FLAG;
constexpr std::uint32_t IOCTL_REPLY = IOCTL_REQUEST | REPLY_FLAG;
constexpr std::uint32_t AUTH_REPLY = AUTH_REQUEST | REPLY_FLAG;

constexpr std::size_t FRAME_HEADER_SIZE = 8;
constexpr std::uint32_t MAX_BODY = 65536;
constexpr std::uint32_t MAX_TOKEN = 256;  // bytes of an AUTH body
// The fixed words of an IOCTL request body (code, output capacity) and of its
// reply body (succeeded, error, bytes returned), before the bytes.
constexpr std::uint32_t IOCTL_REQUEST_FIXED = 2 * 4;
constexpr std::uint32_t IOCTL_REPLY_FIXED = 3 * 4;

// The card interface class {A9153FA4-352F-4FD7-A05D-F4EB577D4793}: the
// ENUMERATE body, in the Windows in-memory GUID layout.
constexpr std::uint8_t CARD_INTERFACE_CLASS_BYTES[16] = {0xA4, 0x3F, 0x15, 0xA9, 0x2F, 0x35, 0xD7, 0x4F,
                                                   0xA0, 0x5D, 0xF4, 0xEB, 0x57, 0x7D, 0x47, 0x93};
// What OPEN names: an enumerated interface path followed by this, the suffix
// the card layer appends on every build (api/card_discovery.h).
constexpr char INTERFACE_SUFFIX[] = "\\HALVERON\\550API";

inline void PutU32(std::uint8_t* to, std::uint32_t value) {
    to[0] = static_cast<std::uint8_t>(value);
    to[1] = static_cast<std::uint8_t>(value >> 8);
    to[2] = static_cast<std::uint8_t>(value >> 16);
    to[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint32_t GetU32(const std::uint8_t* from) {
    return static_cast<std::uint32_t>(from[0]) | (static_cast<std::uint32_t>(from[1]) << 8) |
           (static_cast<std::uint32_t>(from[2]) << 16) | (static_cast<std::uint32_t>(from[3]) << 24);
}

// Where the driver listens: $QVT550_DRIVER_SOCKET when set and not empty, else
// $XDG_RUNTIME_DIR/qvt550-driver.sock, else /tmp/qvt550-driver-<uid>.sock.
std::string DriverSocketPath();

}  // namespace driver_protocol
