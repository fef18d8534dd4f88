#pragma once
// Card access layer for QVT550 cards: the records, constants and card error
// codes of the driver interface, and the ten card operations.
//
// Every operation takes the card's raw OS handle first (the HANDLE opened by
// discovery), then its inputs, then its outputs by pointer, and returns a card
// error code. It checks its arguments before anything is sent, writes its
// outputs only on success, makes exactly one device-control call, prints
// nothing and throws nothing. Operations share no data, so two threads may call
// them on the same handle at once.
//
// How to call (read the identity of the first card, then close every card):
//
//     CardOsHandle cards[16];
//     const std::size_t count = CardOpenAll(cards, 16);
//     CardInfo info{};
//     info.length = CARD_INFO_SIZE;
//     if (count > 0 && CardGetDeviceInfo(cards[0], &info) == CARD_OK) { /* info.name, ... */ }
//     for (std::size_t i = 0; i < count; ++i) CardClose(cards[i]);
//
// Every function below is in the library since version 1.2.

#include <cstddef>
#include <cstdint>

// --- Version of this header and of the library built from it ----------------------
// Test against CARD_API_MAKE_VERSION, e.g. #if CARD_API_VERSION >= CARD_API_MAKE_VERSION(1, 2, 0).
#define CARD_API_VERSION_MAJOR 1
#define CARD_API_VERSION_MINOR 2
#define CARD_API_VERSION_PATCH 0
#define CARD_API_MAKE_VERSION(major, minor, patch) (((major) << 24) | ((minor) << 8) | (patch))
#define CARD_API_VERSION \
    CARD_API_MAKE_VERSION(CARD_API_VERSION_MAJOR, CARD_API_VERSION_MINOR, CARD_API_VERSION_PATCH)
#define CARD_API_VERSION_STR "1.2.0"

// The OS handle value of an open card (a Win32 HANDLE).
using CardOsHandle = void*;

// --- Card error codes -----------------------------------------------------------
// 0 is success; any other value not listed here is the driver's status, passed
// through unchanged. Callers only tell zero from non-zero.
using CardError = std::uint32_t;

constexpr CardError CARD_OK = 0;
constexpr CardError CARD_ERR_PATH_TOO_LONG = 0x01340005;
constexpr CardError CARD_ERR_NO_RESOURCES = 0x01340009;
constexpr CardError CARD_ERR_FAILED = 0x0134000A;
constexpr CardError CARD_ERR_TRANSFER = 0x0134000B;

// --- Device-control codes: device type 0x22, read and write access, buffered ----
constexpr std::uint32_t CardControlCode(std::uint32_t function) {
    return (0x22u << 16) | (3u << 14) | (function << 2);
}

constexpr std::uint32_t CARD_IOCTL_GET_DEVICE_INFO = CardControlCode(0x101);
constexpr std::uint32_t CARD_IOCTL_GET_LOAD = CardControlCode(0x113);
constexpr std::uint32_t CARD_IOCTL_GET_TEMPERATURES = CardControlCode(0x114);
constexpr std::uint32_t CARD_IOCTL_GET_IP_CONFIGURATION = CardControlCode(0x116);
constexpr std::uint32_t CARD_IOCTL_SET_IP_CONFIGURATION = CardControlCode(0x117);
constexpr std::uint32_t CARD_IOCTL_GET_MAC_ADDRESSES = CardControlCode(0x11A);
constexpr std::uint32_t CARD_IOCTL_GET_LOG_FILES = CardControlCode(0x11B);
constexpr std::uint32_t CARD_IOCTL_SET_LOGGING = CardControlCode(0x11C);
constexpr std::uint32_t CARD_IOCTL_SEND_TERMINAL_INPUT = CardControlCode(0x11F);
constexpr std::uint32_t CARD_IOCTL_READ_TERMINAL_OUTPUT = CardControlCode(0x120);

static_assert(CARD_IOCTL_GET_DEVICE_INFO == 0x0022C404, "control code layout");
static_assert(CARD_IOCTL_READ_TERMINAL_OUTPUT == 0x0022C480, "control code layout");

// --- Status records ---------------------------------------------------------------

constexpr std::size_t CARD_INFO_SIZE = 576;
constexpr std::size_t CARD_NAME_UNITS = 256;

// The identity record. `length` holds the caller's capacity in bytes before
// CardGetDeviceInfo and the number of bytes delivered after it.
struct CardInfo {
    std::uint32_t length;
    std::uint8_t reserved0[20];
    std::int32_t pciBus;
    std::int32_t pciDevice;
    std::int32_t pciFunction;
    std::uint32_t firmwareVersion;  // bits 23-16, 15-8, 7-0; bits 31-24 unused
    std::uint32_t reserved1;
    std::uint32_t registrationNumberLow;
    std::uint32_t registrationNumberHigh;
    char16_t name[CARD_NAME_UNITS];  // UTF-16, ended by a zero code unit
    std::int32_t chassis;
    std::int32_t slot;
    std::uint32_t reserved2;
};

static_assert(sizeof(CardInfo) == CARD_INFO_SIZE, "CardInfo is 576 bytes");
static_assert(offsetof(CardInfo, pciBus) == 24, "CardInfo layout");
static_assert(offsetof(CardInfo, firmwareVersion) == 36, "CardInfo layout");
static_assert(offsetof(CardInfo, registrationNumberLow) == 44, "CardInfo layout");
static_assert(offsetof(CardInfo, name) == 52, "CardInfo layout");
static_assert(offsetof(CardInfo, chassis) == 564, "CardInfo layout");
static_assert(offsetof(CardInfo, slot) == 568, "CardInfo layout");

struct MacAddressPair {
    std::uint8_t portA[6];
    std::uint8_t portB[6];
};
static_assert(sizeof(MacAddressPair) == 12, "MacAddressPair layout");

constexpr std::size_t CARD_CPU_COUNT = 4;

// Temperatures in thousandths of a degree Celsius, as the card reports them.
struct CardTemperatures {
    std::int32_t boardTemperature;
    std::int32_t cpuTemperatures[CARD_CPU_COUNT];
};
static_assert(sizeof(CardTemperatures) == 20, "CardTemperatures layout");

// --- Configuration records -------------------------------------------------------

using IpMode = std::uint32_t;
constexpr IpMode IP_MODE_DHCP = 0;
constexpr IpMode IP_MODE_STATIC = 1;
constexpr IpMode IP_MODE_AUTO = 2;

// One port's IPv4 settings; addresses in host byte order, the first part of the
// dotted form in the most significant byte.
struct PortIpSettings {
    IpMode mode;
    std::uint32_t address;
    std::uint32_t netmask;
    std::uint32_t gateway;
    std::uint32_t primaryDns;
    std::uint32_t alternateDns;
};
static_assert(sizeof(PortIpSettings) == 24, "PortIpSettings layout");

constexpr std::size_t CARD_PORT_COUNT = 2;  // eth0, eth1

struct IpConfiguration {
    PortIpSettings ports[CARD_PORT_COUNT];
};
static_assert(sizeof(IpConfiguration) == 48, "IpConfiguration layout");

using LoggingMethod = std::uint32_t;
constexpr LoggingMethod LOG_METHOD_NONE = 0;
constexpr LoggingMethod LOG_METHOD_FILE = 1;
constexpr LoggingMethod LOG_METHOD_PRINT = 2;
constexpr LoggingMethod LOG_METHOD_ALL = 3;

using LoggingFlags = std::uint32_t;
constexpr LoggingFlags LOG_FLAG_GSTREAMER = 0x001;
constexpr LoggingFlags LOG_FLAG_PACKET_CAPTURE = 0x002;
constexpr LoggingFlags LOG_FLAG_KAV_LEVEL = 0x004;
constexpr LoggingFlags LOG_FLAG_PIPELINE = 0x008;
constexpr LoggingFlags LOG_FLAG_PROTOCOL_DEBUG = 0x010;
constexpr LoggingFlags LOG_FLAG_H264_CAPTURE = 0x020;
constexpr LoggingFlags LOG_FLAG_NV12_CAPTURE = 0x040;
constexpr LoggingFlags LOG_FLAG_SYSTEM_DIAGNOSTICS = 0x080;
constexpr LoggingFlags LOG_FLAG_LONG_TERM = 0x100;

// Text fields of the requests, terminator included.
constexpr std::size_t CARD_FOLDER_PATH_UNITS = 260;
constexpr std::size_t CARD_FILTER_SIZE = 128;
constexpr std::size_t CARD_TERMINAL_DATA_SIZE = 256;

// --- Finding cards ------------------------------------------------------------------

// Opens the driver interface of every card present, in discovery order (card
// number N of qvtctl is element N-1), and stores up to `capacity` handles;
// cards beyond that are closed again. Returns the number of handles stored.
// Each handle stays open until CardClose.
std::size_t CardOpenAll(CardOsHandle* handles, std::size_t capacity);
CardError CardClose(CardOsHandle handle);

// --- Status operations -----------------------------------------------------------

// `record->length` must hold the record's capacity in bytes (576 for a whole
// record); at most that many bytes, and never more than the driver delivered,
// are copied, and `length` then holds the number copied.
CardError CardGetDeviceInfo(CardOsHandle handle, CardInfo* record);
CardError CardGetMacAddresses(CardOsHandle handle, MacAddressPair* pair);
// Either output may be null, not both. `cpuTemperatures` receives four values.
CardError CardGetTemperatures(CardOsHandle handle, std::int32_t* boardTemperature,
                              std::int32_t* cpuTemperatures);
CardError CardGetLoad(CardOsHandle handle, std::uint32_t* load);

// --- Configuration and service operations ---------------------------------------

CardError CardGetIpConfiguration(CardOsHandle handle, IpConfiguration* configuration);
CardError CardSetIpConfiguration(CardOsHandle handle, const IpConfiguration* configuration);
// `folderPath`: the full path of a host folder, UTF-16 ended by a zero code
// unit, at most 259 code units; else CARD_ERR_PATH_TOO_LONG and nothing is sent.
CardError CardGetLogFiles(CardOsHandle handle, const char16_t* folderPath);
// Each filter is a NUL-terminated text of at most 127 characters; an absent or
// longer filter gives CARD_ERR_FAILED and nothing is sent.
CardError CardSetLogging(CardOsHandle handle, LoggingFlags flags, LoggingMethod method,
                         const char* gstreamerFilter, const char* packetCaptureFilter,
                         std::int32_t kavLevel);
// `count` from 0 to 256.
CardError CardSendTerminalInput(CardOsHandle handle, const void* data, std::uint32_t count);
// `buffer` holds at least `*count` bytes; the caller sets `*count` to its
// capacity (256). On success `*count` is the number of bytes delivered, 0 when
// the card had nothing to show, never more than the capacity.
CardError CardReadTerminalOutput(CardOsHandle handle, void* buffer, std::uint32_t* count);
