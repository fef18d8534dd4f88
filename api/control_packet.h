#pragma once
// The control packet of every request and response exchanged with the card's
// driver, and the one exchange that all card operations share. The card
// operations build and read their packets with it; qvtsim's card model serves
// the same layout and the tests of both read packets through it. Not part of
// the public card_api.h.

#include <cstddef>
#include <cstdint>

#include "api/card_api.h"

constexpr std::size_t CONTROL_PACKET_SIZE = 600;
constexpr std::size_t CONTROL_PAYLOAD_OFFSET = 24;
constexpr std::size_t CONTROL_PAYLOAD_SIZE = CONTROL_PACKET_SIZE - CONTROL_PAYLOAD_OFFSET;
constexpr std::uint32_t CONTROL_HEADER_CONSTANT = 100;

// All fields little-endian 32-bit (the host's order on x86-64).
struct ControlPacket {
    std::uint32_t packetSize;      // 600 in a request
    std::uint32_t reserved0;       // 0 in a request
    std::uint32_t reserved1;
    std::uint32_t status;          // 0 in a request; the driver's result in a response
    std::uint32_t reserved2;
    std::uint32_t headerConstant;  // 100 in a request
    std::uint8_t payload[CONTROL_PAYLOAD_SIZE];
};

static_assert(sizeof(ControlPacket) == CONTROL_PACKET_SIZE, "ControlPacket is 600 bytes");
static_assert(offsetof(ControlPacket, status) == 12, "ControlPacket layout");
static_assert(offsetof(ControlPacket, headerConstant) == 20, "ControlPacket layout");
static_assert(offsetof(ControlPacket, payload) == CONTROL_PAYLOAD_OFFSET, "ControlPacket layout");

// Payload offsets (from the start of the payload) of the fields the operations use.
constexpr std::size_t TERMINAL_DATA_OFFSET = 0;     // packet offset 24
constexpr std::size_t TERMINAL_COUNT_OFFSET = 256;  // packet offset 280
constexpr std::size_t LOGGING_FLAGS_OFFSET = 0;     // packet offset 24
constexpr std::size_t LOGGING_METHOD_OFFSET = 4;    // packet offset 28
constexpr std::size_t LOGGING_GSTREAMER_OFFSET = 8;   // packet offset 32
constexpr std::size_t LOGGING_CAPTURE_OFFSET = 136;   // packet offset 160
constexpr std::size_t LOGGING_KAV_LEVEL_OFFSET = 264; // packet offset 288

// Fills the request header (size 600, word 4 zero, status 0, constant 100).
void InitRequestHeader(ControlPacket* request);

// One device-control call with `code`: the request's header and payload are
// filled, the response is written by the driver. Returns 0 when the call
// completed and the response status is 0 (the response payload is then ready),
// else the card error code of the failure or the driver's non-zero status.
CardError ExchangeControlPacket(CardOsHandle handle, std::uint32_t code,
                                ControlPacket* request, ControlPacket* response);
