// The terminal on a real pseudo-terminal: what the operator types goes out in
// terminal input requests, and what the card's shell sends is shown.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/conformance/fake_driver.h"
#include "tests/conformance/records.h"

namespace conformance {
namespace {

// Reads from the pty until `text` has been seen; false if it never comes.
bool ReadUntil(int master, const std::string& text, std::string* seen) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen->find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd entry{master, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t got = read(master, buffer, sizeof(buffer));
        if (got <= 0) return false;
        seen->append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

TEST(Terminal, KeysAndShellOutputCrossThePseudoTerminal) {
    ScratchDir dir;
    FakeDriver driver(dir.path() + "/driver.sock");
    driver.devicePaths = {"card"};
    std::atomic<int> phase{0};  // 0: nothing typed, 1: typed, 2: shown
    driver.onIoctl = [&phase](const Ioctl& request) {
        if (request.code == SEND_TERMINAL_INPUT) {
            int expected = 0;
            phase.compare_exchange_strong(expected, 1);
            return Answer(0);
        }
        Bytes payload;
        int expected = 1;
        if (phase.compare_exchange_strong(expected, 2)) {
            const std::string shown = "shell> ";
            payload.assign(shown.begin(), shown.end());
            SetU32(payload, 256, static_cast<std::uint32_t>(shown.size()));
            return Answer(0, payload);
        }
        if (phase.load() == 2) return Answer(0x0BAD);  // the card stops answering
        return Answer(0);  // count 0: nothing to show
    };

    qvttest::ChildLaunch launch;
    launch.program = QVTCTL_BINARY;
    launch.argv = {"qvtctl", "terminal"};
    launch.inheritEnvironment = false;
    launch.environment = {"QVT550_DRIVER_SOCKET=" + driver.socketPath()};
    qvttest::PseudoTerminal pty;
    qvttest::ChildStreams streams;
    streams.terminal = pty.slave;
    PublishConfiguration();
    const pid_t child = qvttest::StartChild(launch, streams);
    pty.CloseSlave();
    const int master = pty.master;

    // Keys typed before raw input is on would be taken by the line discipline.
    termios settings{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tcgetattr(master, &settings) == 0 && (settings.c_lflag & ICANON) != 0 &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    ASSERT_EQ(write(master, "ab\x03", 3), 3);

    std::string seen;
    EXPECT_TRUE(ReadUntil(master, "Failed to get terminal output!", &seen)) << seen;
    EXPECT_NE(seen.find("shell> "), std::string::npos) << seen;
    // The output side is over; the next key ends the input side.
    ASSERT_EQ(write(master, "z", 1), 1);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the terminal did not end";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The operator's terminal is given back as it was found.
    ASSERT_EQ(tcgetattr(master, &settings), 0);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
    pty.CloseMaster();

    std::string typed;
    for (const Ioctl& request : driver.Ioctls()) {
        if (request.code != SEND_TERMINAL_INPUT) continue;
        const std::uint32_t count = PayloadWord(request, 256);
        ASSERT_LE(count, 256u);
        typed.append(request.input.begin() + 24, request.input.begin() + 24 + count);
    }
    EXPECT_EQ(typed, "ab\x03z");
}

}  // namespace
}  // namespace conformance
