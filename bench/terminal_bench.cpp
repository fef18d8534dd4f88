// The interactive terminal end to end, against the virtual driver named by
// QVT550_DRIVER_SOCKET (its first card), beside a bare client of the driver.
//
// qvtctl side: `qvtctl terminal -d 1` runs on a pseudo-terminal whose master
// this program reads as fast as it can. The bare side polls
// CardReadTerminalOutput back to back over the wire (bench/wire.h), with no
// console in between; the bare side with a console does the same and writes
// every piece to a pseudo-terminal of its own, read the same way as
// qvtctl's. All are measured alike:
//
// - throughput: from typing "burst N\r" to the last byte of its output (the
//   echoed line, N burst bytes, the next prompt), checked byte for byte;
// - keystroke latency: from typing one key to its echo arriving back.
//
//   bench_terminal QVTCTL BYTES KEYS ROUNDS
//
// prints one JSON object: per side (qvtctl, raw, raw_pty), the seconds of each
// burst and the microseconds of each keystroke.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/wire.h"
#include "sim/card_shell.h"
#include "tests/support/child_process.h"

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

    // Drops whatever line the shell holds (Ctrl+C), types an echo command
    // with a fresh word and reads until its output and the next prompt have
    // come: nothing is pending after that.
    void Synchronize() {
        static int round = 0;
        const std::string word = "SYNC" + std::to_string(++round);
        const std::string line = "\x03" "echo " + word + "\r";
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

// A pseudo-terminal in raw mode, so bytes pass unchanged both ways: no
// echo, no newline translation.
class Pty {
  public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) Fail("no pty");
        const char* name = ptsname(master_);
        if (name == nullptr) Fail("no pty name");
        slave_ = open(name, O_RDWR | O_NOCTTY);
        if (slave_ < 0) Fail("pty slave");
        termios settings;
        tcgetattr(slave_, &settings);
        cfmakeraw(&settings);
        tcsetattr(slave_, TCSANOW, &settings);
        buffer_.resize(1 << 16);
    }
    ~Pty() {
        CloseSlave();
        close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int Slave() const { return slave_; }
    void CloseSlave() {
        if (slave_ >= 0) close(slave_);
        slave_ = -1;
    }

    void Type(const char* bytes, std::size_t count) { WriteAll(master_, bytes, count); }

    void Take(std::string* into) {
        const ssize_t got = read(master_, buffer_.data(), buffer_.size());
        if (got <= 0) Fail("the pty's other side ended");
        into->append(buffer_.data(), static_cast<std::size_t>(got));
    }

    static void WriteAll(int fd, const char* bytes, std::size_t count) {
        while (count > 0) {
            const ssize_t put = write(fd, bytes, count);
            if (put <= 0) Fail("writing to the pty");
            bytes += put;
            count -= static_cast<std::size_t>(put);
        }
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::vector<char> buffer_;
};

// qvtctl terminal -d 1 on a pseudo-terminal.
class ConsoleSide : public Side {
  public:
    explicit ConsoleSide(const char* qvtctl) {
        qvttest::ChildLaunch launch;
        launch.program = qvtctl;
        launch.argv = {qvtctl, "terminal", "-d", "1"};
        qvttest::ChildStreams streams;
        streams.terminal = pty_.Slave();
        streams.endWithParent = true;  // however this program ends
        pid_ = qvttest::StartChild(launch, streams);
        pty_.CloseSlave();
    }

    ~ConsoleSide() override {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

    void Type(const char* bytes, std::size_t count) override { pty_.Type(bytes, count); }
    void Take(std::string* into) override { pty_.Take(into); }

  private:
    Pty pty_;
    pid_t pid_ = -1;
};

// One card opened over the wire, with its own request packets.
class WireCard {
  public:
    WireCard() {
        char path[256];
        wire::SocketPath(path, sizeof(path));
        card_ = wire::OpenFirstCard(path);
        if (card_ < 0) Fail("no card on the driver");
        wire::RequestHeader(poll_);
        wire::RequestHeader(send_);
    }
    ~WireCard() { close(card_); }
    WireCard(const WireCard&) = delete;
    WireCard& operator=(const WireCard&) = delete;

    // CardSendTerminalInput, in pieces of at most 256 bytes.
    void Send(const char* bytes, std::size_t count) {
        while (count > 0) {
            const std::size_t piece = std::min<std::size_t>(count, 256);
            std::memcpy(send_ + wire::TERMINAL_DATA, bytes, piece);
            wire::Put(send_ + wire::TERMINAL_COUNT, static_cast<std::uint32_t>(piece));
            if (!wire::Ioctl(card_, CARD_IOCTL_SEND_TERMINAL_INPUT, send_, &reply_)) {
                Fail("CardSendTerminalInput failed");
            }
            bytes += piece;
            count -= piece;
        }
    }

    // One CardReadTerminalOutput: the bytes it brought (none when the card
    // had nothing to show).
    std::uint32_t Poll(const char** bytes) {
        if (!wire::Ioctl(card_, CARD_IOCTL_READ_TERMINAL_OUTPUT, poll_, &reply_)) {
            Fail("CardReadTerminalOutput failed");
        }
        const std::uint32_t count = wire::Get(reply_.output + wire::TERMINAL_COUNT);
        if (count > 256) Fail("a terminal count above 256");
        *bytes = reinterpret_cast<const char*>(reply_.output + wire::TERMINAL_DATA);
        return count;
    }

  private:
    int card_ = -1;
    std::uint8_t poll_[wire::PACKET];
    std::uint8_t send_[wire::PACKET];
    wire::IoctlReply reply_;
};

// The bare client: CardSendTerminalInput for keys, CardReadTerminalOutput
// polled back to back for output, nothing in between.
class WireSide : public Side {
  public:
    void Type(const char* bytes, std::size_t count) override { card_.Send(bytes, count); }

    void Take(std::string* into) override {
        for (;;) {
            const char* bytes = nullptr;
            const std::uint32_t count = card_.Poll(&bytes);
            if (count == 0) continue;
            into->append(bytes, count);
            return;
        }
    }

  private:
    WireCard card_;
};

// The bare client with a console: a thread polls back to back and writes
// each piece to a pseudo-terminal, as any terminal must; keys go in on a
// second connection, as from a second thread.
class WireConsoleSide : public Side {
  public:
    WireConsoleSide() : poller_([this] { PollLoop(); }) {}

    ~WireConsoleSide() override {
        stop_.store(true);
        poller_.join();
    }

    void Type(const char* bytes, std::size_t count) override { keys_.Send(bytes, count); }
    void Take(std::string* into) override { pty_.Take(into); }

  private:
    void PollLoop() {
        while (!stop_.load(std::memory_order_relaxed)) {
            const char* bytes = nullptr;
            const std::uint32_t count = output_.Poll(&bytes);
            if (count != 0) Pty::WriteAll(pty_.Slave(), bytes, count);
        }
    }

    Pty pty_;
    WireCard keys_;
    WireCard output_;
    std::atomic<bool> stop_{false};
    std::thread poller_;  // last: starts once the rest is there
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
    // The sides take turns, starting with a different one every round, so
    // none always meets a warm or a cold driver.
    Results results[3];
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            const int which = (round + turn) % 3;
            if (which == 0) {
                ConsoleSide side(qvtctl);
                Round(side, bytes, expected, keys, &results[0]);
            } else if (which == 1) {
                WireSide side;
                Round(side, bytes, expected, keys, &results[1]);
            } else {
                WireConsoleSide side;
                Round(side, bytes, expected, keys, &results[2]);
            }
        }
    }
    std::printf("{\n");
    Print("qvtctl", results[0], false);
    Print("raw", results[1], false);
    Print("raw_pty", results[2], true);
    std::printf("}\n");
    return 0;
}
