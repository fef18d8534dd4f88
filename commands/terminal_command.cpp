#include "commands/commands.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/win32.h"

namespace {

constexpr DWORD TERMINAL_CHUNK = static_cast<DWORD>(CARD_TERMINAL_DATA_SIZE);

// A console read that fails this many times in a row will not recover (the
// console is gone); the input side then ends instead of spinning for ever.
constexpr int MAX_FAILED_READS_IN_A_ROW = 100;

// Set by the output loop once the card has stopped answering. The input thread
// then ends after its next send even when that send succeeds, so the terminal
// cannot stay open for ever on a card that takes input but shows nothing.
std::atomic<bool> outputSideEnded{false};

// Raw console input for as long as the input side runs; the mode found is set
// back when it ends, and also when the process is ended or stopped from
// outside meanwhile, so the operator's console is never left in raw mode.
class RawConsoleInput {
  public:
    explicit RawConsoleInput(HANDLE input) : input_(input) {
        // A handle without a console mode is a pipe or a file: nothing to type on.
        isConsole_ = GetConsoleMode(input_, &savedMode_) != FALSE;
        if (!isConsole_) return;
        RestoreConsoleInputModeOnExit(input_, savedMode_);
        (void)SetConsoleMode(input_, 0);
    }
    ~RawConsoleInput() {
        if (isConsole_) (void)SetConsoleMode(input_, savedMode_);
    }
    RawConsoleInput(const RawConsoleInput&) = delete;
    RawConsoleInput& operator=(const RawConsoleInput&) = delete;

    bool IsConsole() const { return isConsole_; }
    HANDLE Handle() const { return input_; }

  private:
    HANDLE input_;
    DWORD savedMode_ = 0;
    bool isConsole_ = false;
};

void TerminalInputThread(CardOsHandle handle) {
    const RawConsoleInput console(GetStdHandle(STD_INPUT_HANDLE));
    if (!console.IsConsole()) return;

    unsigned char input[CARD_TERMINAL_DATA_SIZE];
    int failedReads = 0;
    for (;;) {
        DWORD count = 0;
        if (!ReadConsoleA(console.Handle(), input, TERMINAL_CHUNK, &count, nullptr)) {
            if (++failedReads >= MAX_FAILED_READS_IN_A_ROW) return;
            Sleep(0);
            continue;
        }
        failedReads = 0;
        if (count == 0) return;  // end of input: nothing more will come
        if (count > TERMINAL_CHUNK) count = TERMINAL_CHUNK;

        if (CardSendTerminalInput(handle, input, count) != CARD_OK) {
            std::printf("Failed to send terminal input!\n");
            std::fflush(stdout);
            return;
        }
        if (outputSideEnded.load()) return;
        Sleep(0);
    }
}

}  // namespace

void RunTerminal(CardOsHandle handle) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);

    outputSideEnded.store(false);
    std::thread inputThread;
    try {
        inputThread = std::thread(TerminalInputThread, handle);
    } catch (const std::system_error&) {
        std::printf("Failed to start terminal input!\n");
        std::fflush(stdout);
        return;
    }

    unsigned char buffer[CARD_TERMINAL_DATA_SIZE];
    for (;;) {
        std::uint32_t count = TERMINAL_CHUNK;
        if (CardReadTerminalOutput(handle, buffer, &count) != CARD_OK) break;
        if (count > TERMINAL_CHUNK) count = TERMINAL_CHUNK;
        if (count != 0) {
            // Bytes that the console does not take are lost; there is no retry.
            DWORD written = 0;
            (void)WriteConsoleA(output, buffer, count, &written, nullptr);
        }
        Sleep(0);
    }

    // Raised before the message, so a key typed once the message is seen
    // always finds it set.
    outputSideEnded.store(true);
    std::printf("Failed to get terminal output!\n");
    std::fflush(stdout);
    inputThread.join();
}
