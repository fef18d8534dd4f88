#pragma once
// Response payloads and request fields in the driver's byte layout, built by
// offset (payload offset 0 is packet offset 24), little-endian.

#include <cstdint>
#include <string>

#include "tests/conformance/fake_driver.h"

namespace conformance {

constexpr std::uint32_t GET_DEVICE_INFO = 0x0022C404;
constexpr std::uint32_t GET_LOAD = 0x0022C44C;
constexpr std::uint32_t GET_TEMPERATURES = 0x0022C450;
constexpr std::uint32_t GET_IP = 0x0022C458;
constexpr std::uint32_t SET_IP = 0x0022C45C;
constexpr std::uint32_t GET_MAC = 0x0022C468;
constexpr std::uint32_t GET_LOG_FILES = 0x0022C46C;
constexpr std::uint32_t SET_LOGGING = 0x0022C470;
constexpr std::uint32_t SEND_TERMINAL_INPUT = 0x0022C47C;
constexpr std::uint32_t READ_TERMINAL_OUTPUT = 0x0022C480;

inline void SetU32(Bytes& to, std::size_t offset, std::uint32_t value) {
    if (to.size() < offset + 4) to.resize(offset + 4, 0);
    for (int i = 0; i < 4; ++i) to[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct InfoFields {
    std::string name = "QVT550 Card";  // ASCII
    std::int32_t chassis = 0, slot = 3, bus = 5, device = 0, function = 0;
    std::uint32_t firmware = 0x01020304;
    std::uint32_t registrationLow = 0xABCD, registrationHigh = 1;
    std::uint32_t length = 576;
};

inline Bytes InfoPayload(const InfoFields& f) {
    Bytes p(576, 0);
    SetU32(p, 0, f.length);
    SetU32(p, 24, static_cast<std::uint32_t>(f.bus));
    SetU32(p, 28, static_cast<std::uint32_t>(f.device));
    SetU32(p, 32, static_cast<std::uint32_t>(f.function));
    SetU32(p, 36, f.firmware);
    SetU32(p, 44, f.registrationLow);
    SetU32(p, 48, f.registrationHigh);
    for (std::size_t i = 0; i < f.name.size(); ++i) p[52 + 2 * i] = static_cast<std::uint8_t>(f.name[i]);
    SetU32(p, 564, static_cast<std::uint32_t>(f.chassis));
    SetU32(p, 568, static_cast<std::uint32_t>(f.slot));
    return p;
}

// Six words per port: mode, address, netmask, gateway, primary DNS, alternate DNS.
inline Bytes IpPayload(const std::uint32_t (&eth0)[6], const std::uint32_t (&eth1)[6]) {
    Bytes p;
    for (int i = 0; i < 6; ++i) SetU32(p, 4 * i, eth0[i]);
    for (int i = 0; i < 6; ++i) SetU32(p, 24 + 4 * i, eth1[i]);
    return p;
}

// A request's payload word (payload offset, so packet offset - 24).
inline std::uint32_t PayloadWord(const Ioctl& request, std::size_t payloadOffset) {
    return U32At(request.input, 24 + payloadOffset);
}

}  // namespace conformance
