// The interactive terminal end to end, against the virtual driver named by
// QVT550_DRIVER_SOCKET (its first card), beside a bare client of the driver.
//
// qvtctl side: `qvtctl terminal -d 1` runs on a pseudo-terminal whose master
// this program reads as fast as it can. The bare side polls
// CardReadTerminalOutput back to back over the wire (bench/wire.h), with no
// console in between. Both are measured the same way:
//
// - throughput: from typing "burst N\r" to the last byte of its output (the
//   echoed line, N burst bytes, the next prompt), checked byte for byte;
// - keystroke latency: from typing one key to its echo arriving back.
//
//   bench_terminal QVTCTL BYTES KEYS ROUNDS
//
// prints one JSON object: per side, the seconds of each burst and the
// microseconds of each keystroke.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/wire.h"
#include "sim/card_shell.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

constexpr char PROMPT[] = "qvt550> ";

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "bench_terminal: %s\n", what);
    std::exit(2);
}

// One side of the measurement: something keys go into and output comes out of.
class Side {
  public:
    virtual ~Side() = default;
    virtual void Type(const char* bytes, std::size_t count) = 0;
    // Appends what is there now (waiting for at least one byte).
    virtual void Take(std::string* into) = 0;

    // Reads until `into` holds at least `count` bytes.
    void TakeAtLeast(std::string* into, std::size_t count) {
        while (into->size() < count) Take(into);
    }

    // Types an echo command with a fresh word and reads until its output and
    // the next prompt have come: nothing is pending after that.
    void Synchronize() {
        static int round = 0;
        const std::string word = "SYNC" + std::to_string(++round);
        const std::string line = "echo " + word + "\r";
        const std::string end = "\r\n" + word + "\r\n" + PROMPT;
        Type(line.data(), line.size());
        std::string seen;
        while (seen.size() < end.size() || seen.compare(seen.size() - end.size(), end.size(), end) != 0) {
            Take(&seen);
        }
    }

    // Seconds from typing the burst command to the last byte of its output.
    double Burst(std::size_t bytes, const std::string& expected) {
        const std::string line = "burst " + std::to_string(bytes) + "\r";
        std::string seen;
        seen.reserve(expected.size() + 4096);
        const Clock::time_point start = Clock::now();
        Type(line.data(), line.size());
        TakeAtLeast(&seen, expected.size());
        const double seconds = Seconds(start, Clock::now());
        if (seen != expected) Fail("the burst did not arrive byte for byte");
        return seconds;
    }

    // Microseconds from typing a key to its echo, for `keys` keys; each key
    // is taken back with a backspace (not timed), so the line stays short.
    void Keystrokes(int keys, std::vector<double>* micros) {
        for (int i = 0; i < keys; ++i) {
            std::string seen;
            const Clock::time_point start = Clock::now();
            Type("a", 1);
            TakeAtLeast(&seen, 1);
            micros->push_back(Seconds(start, Clock::now()) * 1e6);
            if (seen != "a") Fail("unexpected echo of a key");
            Type("\x7f", 1);
            TakeAtLeast(&seen, 4);
            if (seen != "a\b \b") Fail("unexpected echo of a backspace");
        }
    }
};

// qvtctl terminal -d 1 on a pseudo-terminal.
class ConsoleSide : public Side {
  public:
    explicit ConsoleSide(const char* qvtctl) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) Fail("no pty");
        const char* name = ptsname(master_);
        if (name == nullptr) Fail("no pty name");
        const int slave = open(name, O_RDWR | O_NOCTTY);
        if (slave < 0) Fail("pty slave");
        // Bytes pass unchanged both ways: no echo, no newline translation.
        termios settings;
        tcgetattr(slave, &settings);
        cfmakeraw(&settings);
        tcsetattr(slave, TCSANOW, &settings);
        pid_ = fork();
        if (pid_ < 0) Fail("fork");
        if (pid_ == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            close(slave);
            close(master_);
            execl(qvtctl, qvtctl, "terminal", "-d", "1", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(slave);
        buffer_.resize(1 << 16);
    }

    ~ConsoleSide() override {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(master_);
    }

    void Type(const char* bytes, std::size_t count) override {
        while (count > 0) {
            const ssize_t put = write(master_, bytes, count);
            if (put <= 0) Fail("typing into the pty");
            bytes += put;
            count -= static_cast<std::size_t>(put);
        }
    }

    void Take(std::string* into) override {
        const ssize_t got = read(master_, buffer_.data(), buffer_.size());
        if (got <= 0) Fail("qvtctl ended or the pty broke");
        into->append(buffer_.data(), static_cast<std::size_t>(got));
    }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::vector<char> buffer_;
};

// The bare client: CardSendTerminalInput for keys, CardReadTerminalOutput
// polled back to back for output.
class WireSide : public Side {
  public:
    WireSide() {
        char path[256];
        wire::SocketPath(path, sizeof(path));
        card_ = wire::OpenFirstCard(path);
        if (card_ < 0) Fail("no card on the driver");
        wire::RequestHeader(poll_);
        wire::RequestHeader(send_);
    }

    ~WireSide() override { close(card_); }

    void Type(const char* bytes, std::size_t count) override {
        while (count > 0) {
            const std::size_t piece = std::min<std::size_t>(count, 256);
            std::memcpy(send_ + wire::TERMINAL_DATA, bytes, piece);
            wire::Put(send_ + wire::TERMINAL_COUNT, static_cast<std::uint32_t>(piece));
            if (!wire::Ioctl(card_, wire::IOCTL_SEND_TERMINAL_INPUT, send_, &reply_)) {
                Fail("CardSendTerminalInput failed");
            }
            bytes += piece;
            count -= piece;
        }
    }

    void Take(std::string* into) override {
        for (;;) {
            if (!wire::Ioctl(card_, wire::IOCTL_READ_TERMINAL_OUTPUT, poll_, &reply_)) {
                Fail("CardReadTerminalOutput failed");
            }
            const std::uint32_t count = wire::Get(reply_.output + wire::TERMINAL_COUNT);
            if (count == 0) continue;
            if (count > 256) Fail("a terminal count above 256");
            into->append(reinterpret_cast<const char*>(reply_.output + wire::TERMINAL_DATA), count);
            return;
        }
    }

  private:
    int card_ = -1;
    std::uint8_t poll_[wire::PACKET];
    std::uint8_t send_[wire::PACKET];
    wire::IoctlReply reply_;
};

struct Results {
    std::vector<double> seconds;
    std::vector<double> micros;
};

void Print(const char* name, const Results& results, bool last) {
    std::printf("  \"%s\": {\"seconds\": [", name);
    for (std::size_t i = 0; i < results.seconds.size(); ++i) {
        std::printf("%s%.6f", i == 0 ? "" : ", ", results.seconds[i]);
    }
    std::printf("], \"micros\": [");
    for (std::size_t i = 0; i < results.micros.size(); ++i) {
        std::printf("%s%.2f", i == 0 ? "" : ", ", results.micros[i]);
    }
    std::printf("]}%s\n", last ? "" : ",");
}

void Round(Side& side, std::size_t bytes, const std::string& expected, int keys, Results* results) {
    side.Synchronize();
    results->seconds.push_back(side.Burst(bytes, expected));
    side.Synchronize();
    side.Keystrokes(keys, &results->micros);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_terminal QVTCTL BYTES KEYS ROUNDS\n");
        return 2;
    }
    const char* qvtctl = argv[1];
    const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
    const int keys = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);
    signal(SIGPIPE, SIG_IGN);

    const std::string expected =
        "burst " + std::to_string(bytes) + "\r\n" + qvtsim::BurstText(bytes) + PROMPT;
    Results console;
    Results bare;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which side goes first, so neither always meets a warm
        // or a cold driver.
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0)) {
                ConsoleSide side(qvtctl);
                Round(side, bytes, expected, keys, &console);
            } else {
                WireSide side;
                Round(side, bytes, expected, keys, &bare);
            }
        }
    }
    std::printf("{\n");
    Print("qvtctl", console, false);
    Print("raw", bare, true);
    std::printf("}\n");
    return 0;
}
