// getlogs and setlog: fetch a card's log files into a host folder, and choose
// how and what the card logs.

#include <cstdio>
#include <string>

#include "commands/commands.h"
#include "platform/win32.h"

namespace {

// The resolved folder path, terminator included; the request's wide path
// field has the same capacity.
constexpr DWORD FULL_PATH_CAPACITY = 260;
static_assert(FULL_PATH_CAPACITY == CARD_FOLDER_PATH_UNITS, "path and request field agree");

// Longest filter text that fits its request field with its NUL.
constexpr std::size_t FILTER_MAX_CHARS = CARD_FILTER_SIZE - 1;

struct MethodWord {
    const char* word;
    LoggingMethod method;
};

// Compared in this order.
const MethodWord METHOD_WORDS[] = {
    {"file", LOG_METHOD_FILE},
    {"print", LOG_METHOD_PRINT},
    {"all", LOG_METHOD_ALL},
    {"none", LOG_METHOD_NONE},
};

// The options setlog reads, in the order of the lines it prints: each turns
// its flag on when given (a text not empty, a level not 0, a switch set), and
// the line says so, followed by the text or the level.
struct FlagOption {
    LoggingFlags flag;
    const char* message;
    const std::string LoggingOptions::*text;
    std::int32_t LoggingOptions::*level;
    bool LoggingOptions::*on;
};

const FlagOption FLAG_OPTIONS[] = {
    {LOG_FLAG_GSTREAMER, "Enabling gstreamer logging with filter: ", &LoggingOptions::gstreamerFilter,
     nullptr, nullptr},
    {LOG_FLAG_PACKET_CAPTURE, "Enabling packet capture with filter: ",
     &LoggingOptions::packetCaptureFilter, nullptr, nullptr},
    {LOG_FLAG_KAV_LEVEL, "Enabling kav logging level: ", nullptr, &LoggingOptions::kavLevel, nullptr},
    {LOG_FLAG_LONG_TERM, "Enabling long term logging", nullptr, nullptr, &LoggingOptions::longTerm},
    {LOG_FLAG_PIPELINE, "Enabling pipeline logging", nullptr, nullptr, &LoggingOptions::pipeline},
    {LOG_FLAG_PROTOCOL_DEBUG, "Enabling protocol debugging", nullptr, nullptr,
     &LoggingOptions::protocolDebug},
    {LOG_FLAG_H264_CAPTURE, "Enabling H.264 capture filter", nullptr, nullptr, &LoggingOptions::h264Capture},
    {LOG_FLAG_NV12_CAPTURE, "Enabling NV12 capture filter", nullptr, nullptr, &LoggingOptions::nv12Capture},
    {LOG_FLAG_SYSTEM_DIAGNOSTICS, "Enabling System diagnostic logging", nullptr, nullptr,
     &LoggingOptions::systemDiagnostics},
};

CommandOutcome FullPathFailure(const std::string& folder) {
    std::printf("Failed to get full path name for %s!\n", folder.c_str());
    return CommandOutcome::RunStopped;
}

}  // namespace

CommandOutcome GetLogsCommand(CardOsHandle handle, int cardNumber,
                              const CommandArguments& arguments,
                              const std::string& programName, bool perCardFolders) {
    if (arguments.empty()) {
        std::printf("Not enough arguments to getlogs!\n");
        std::printf("example usages:\n");
        std::printf("   %s getlogs c:\\directory\n", programName.c_str());
        return CommandOutcome::RunStopped;
    }

    // An empty folder text names no folder. With several cards its sub-folder
    // text \device1 would otherwise resolve to the root of the drive.
    if (arguments[0].empty()) return FullPathFailure(arguments[0]);

    std::string folder = arguments[0];
    if (perCardFolders) {
        char number[32];
        std::snprintf(number, sizeof(number), "%d", cardNumber);
        folder += "\\device";
        folder += number;
    }

    // A result of FULL_PATH_CAPACITY or more is the size the path would need,
    // not a path: it could not be sent to the card either.
    char fullPath[FULL_PATH_CAPACITY];
    const DWORD length = GetFullPathNameA(folder.c_str(), FULL_PATH_CAPACITY, fullPath, nullptr);
    if (length == 0 || length >= FULL_PATH_CAPACITY) return FullPathFailure(folder);

    // Converted before the folder is created, so that a path the card could
    // not be given leaves nothing behind on the host.
    std::u16string widePath;
    if (!AnsiPathToUtf16(fullPath, length, widePath) ||
        widePath.size() >= CARD_FOLDER_PATH_UNITS) {
        return FullPathFailure(folder);
    }

    if (perCardFolders && !CreateDirectoryA(fullPath, nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        std::printf("Failed to create folder %s!\n", fullPath);
        return CommandOutcome::RunStopped;
    }

    if (CardGetLogFiles(handle, widePath.c_str()) != CARD_OK) {
        std::printf("Failed to get logs files!\n");
        return CommandOutcome::OperationFailed;
    }
    return CommandOutcome::Done;
}

CommandOutcome SetLogCommand(CardOsHandle handle, const CommandArguments& arguments,
                             const std::string& programName, const LoggingOptions& options) {
    if (arguments.size() != 1) {
        std::printf("No logging method specified! Use either: none, file, print, all\n");
        std::printf("example usages:\n");
        std::printf("   %s setlog file -s 3 -g 4   (log to file and set kav logging level 3, "
                    "gstreamer level 4)",
                    programName.c_str());
        return CommandOutcome::RunStopped;
    }

    const std::string& word = arguments[0];
    const MethodWord* chosen = nullptr;
    for (const MethodWord& entry : METHOD_WORDS) {
        if (word == entry.word) {
            chosen = &entry;
            break;
        }
    }
    if (chosen == nullptr) {
        std::printf("Unrecognised logging method: %s\n", word.c_str());
        return CommandOutcome::RunStopped;
    }

    // A filter that does not fit its request field is refused rather than cut:
    // the card would otherwise log with a filter nobody asked for.
    bool filtersFit = true;
    if (options.gstreamerFilter.size() > FILTER_MAX_CHARS) {
        std::printf("Gstreamer filter is longer than 127 characters!\n");
        filtersFit = false;
    }
    if (options.packetCaptureFilter.size() > FILTER_MAX_CHARS) {
        std::printf("Network packet capture filter is longer than 127 characters!\n");
        filtersFit = false;
    }
    if (!filtersFit) return CommandOutcome::RunStopped;

    LoggingFlags flags = 0;
    for (const FlagOption& option : FLAG_OPTIONS) {
        if (option.text != nullptr && !(options.*option.text).empty()) {
            std::printf("%s%s\n", option.message, (options.*option.text).c_str());
        } else if (option.level != nullptr && options.*option.level != 0) {
            std::printf("%s%d\n", option.message, static_cast<int>(options.*option.level));
        } else if (option.on != nullptr && options.*option.on) {
            std::printf("%s\n", option.message);
        } else {
            continue;
        }
        flags |= option.flag;
    }
    // Informational only: flags and level still go to the card as computed.
    if (flags == 0 || chosen->method == LOG_METHOD_NONE) std::printf("Disabling all logging\n");

    if (CardSetLogging(handle, flags, chosen->method, options.gstreamerFilter.c_str(),
                       options.packetCaptureFilter.c_str(), options.kavLevel) != CARD_OK) {
        std::printf("Failed to Enable Debug Logging!\n");
        return CommandOutcome::OperationFailed;
    }
    return CommandOutcome::Done;
}
