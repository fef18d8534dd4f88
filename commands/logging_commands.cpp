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
    if (!options.gstreamerFilter.empty()) {
        std::printf("Enabling gstreamer logging with filter: %s\n",
                    options.gstreamerFilter.c_str());
        flags |= LOG_FLAG_GSTREAMER;
    }
    if (!options.packetCaptureFilter.empty()) {
        std::printf("Enabling packet capture with filter: %s\n",
                    options.packetCaptureFilter.c_str());
        flags |= LOG_FLAG_PACKET_CAPTURE;
    }
    if (options.kavLevel != 0) {
        std::printf("Enabling kav logging level: %d\n", static_cast<int>(options.kavLevel));
        flags |= LOG_FLAG_KAV_LEVEL;
    }
    if (options.longTerm) {
        std::printf("Enabling long term logging\n");
        flags |= LOG_FLAG_LONG_TERM;
    }
    if (options.pipeline) {
        std::printf("Enabling pipeline logging\n");
        flags |= LOG_FLAG_PIPELINE;
    }
    if (options.protocolDebug) {
        std::printf("Enabling protocol debugging\n");
        flags |= LOG_FLAG_PROTOCOL_DEBUG;
    }
    if (options.h264Capture) {
        std::printf("Enabling H.264 capture filter\n");
        flags |= LOG_FLAG_H264_CAPTURE;
    }
    if (options.nv12Capture) {
        std::printf("Enabling NV12 capture filter\n");
        flags |= LOG_FLAG_NV12_CAPTURE;
    }
    if (options.systemDiagnostics) {
        std::printf("Enabling System diagnostic logging\n");
        flags |= LOG_FLAG_SYSTEM_DIAGNOSTICS;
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
