#pragma once
// The ten card operations, each with the arguments a command passes, as one
// table the benchmarks walk. Every runner makes one call of its operation and
// returns the card error code.

#include <cstdint>
#include <cstring>

#include "api/card_api.h"

namespace operations {

// Inputs and outputs live outside the runners, so a call does only what the
// operation does.
struct Arguments {
    CardInfo info;
    std::uint32_t load;
    std::int32_t board;
    std::int32_t cpus[CARD_CPU_COUNT];
    IpConfiguration ip;
    MacAddressPair mac;
    unsigned char terminal[CARD_TERMINAL_DATA_SIZE];
    // A key the card's shell ignores, so sending it queues no echo.
    unsigned char keystroke[1];
};

inline Arguments& Shared() {
    static Arguments arguments{};
    return arguments;
}

// A folder path as getlogs hands it over; the fake device ignores it, the
// virtual driver writes the card's logs there.
inline char16_t* LogFolder() {
    static char16_t folder[CARD_FOLDER_PATH_UNITS] = u"/tmp";
    return folder;
}

// Sets the log folder from an 8-bit path.
inline void SetLogFolder(const char* path) {
    char16_t* folder = LogFolder();
    std::size_t i = 0;
    for (; path[i] != '\0' && i + 1 < CARD_FOLDER_PATH_UNITS; ++i) {
        folder[i] = static_cast<unsigned char>(path[i]);
    }
    folder[i] = u'\0';
}

inline CardError GetDeviceInfo(CardOsHandle handle) {
    Arguments& a = Shared();
    a.info.length = static_cast<std::uint32_t>(CARD_INFO_SIZE);
    return CardGetDeviceInfo(handle, &a.info);
}
inline CardError GetLoad(CardOsHandle handle) { return CardGetLoad(handle, &Shared().load); }
inline CardError GetTemperatures(CardOsHandle handle) {
    return CardGetTemperatures(handle, &Shared().board, Shared().cpus);
}
inline CardError GetIpConfiguration(CardOsHandle handle) {
    return CardGetIpConfiguration(handle, &Shared().ip);
}
inline CardError SetIpConfiguration(CardOsHandle handle) {
    return CardSetIpConfiguration(handle, &Shared().ip);
}
inline CardError GetMacAddresses(CardOsHandle handle) {
    return CardGetMacAddresses(handle, &Shared().mac);
}
inline CardError GetLogFiles(CardOsHandle handle) { return CardGetLogFiles(handle, LogFolder()); }
inline CardError SetLogging(CardOsHandle handle) {
    return CardSetLogging(handle, LOG_FLAG_GSTREAMER | LOG_FLAG_KAV_LEVEL, LOG_METHOD_FILE,
                          "rtpbin:4", "", 3);
}
// One keystroke.
inline CardError SendTerminalInput(CardOsHandle handle) {
    return CardSendTerminalInput(handle, Shared().keystroke, 1);
}
inline CardError ReadTerminalOutput(CardOsHandle handle) {
    std::uint32_t count = static_cast<std::uint32_t>(CARD_TERMINAL_DATA_SIZE);
    return CardReadTerminalOutput(handle, Shared().terminal, &count);
}

struct Entry {
    const char* name;       // the operation's name
    const char* symbol;     // its function, as callgrind names it
    CardError (*run)(CardOsHandle);
};

constexpr Entry TABLE[] = {
    {"CardGetDeviceInfo", "CardGetDeviceInfo(", GetDeviceInfo},
    {"CardGetLoad", "CardGetLoad(", GetLoad},
    {"CardGetTemperatures", "CardGetTemperatures(", GetTemperatures},
    {"CardGetIpConfiguration", "CardGetIpConfiguration(", GetIpConfiguration},
    {"CardSetIpConfiguration", "CardSetIpConfiguration(", SetIpConfiguration},
    {"CardGetMacAddresses", "CardGetMacAddresses(", GetMacAddresses},
    {"CardGetLogFiles", "CardGetLogFiles(", GetLogFiles},
    {"CardSetLogging", "CardSetLogging(", SetLogging},
    {"CardSendTerminalInput", "CardSendTerminalInput(", SendTerminalInput},
    {"CardReadTerminalOutput", "CardReadTerminalOutput(", ReadTerminalOutput},
};

}  // namespace operations
