#pragma once
// The command shell of one simulated card: a line editor with echo, a few
// commands, and an output queue that the terminal read operation drains.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "sim/scenario.h"

namespace qvtsim {

constexpr std::size_t SHELL_LINE_LIMIT = 4096;                // longer lines drop further input
constexpr std::uint64_t SHELL_BURST_LIMIT = 64ull << 20;       // largest burst, in bytes
// Output nobody reads: at most this much text and this many bursts wait; what
// the shell would print beyond that is not queued (echo included) until the
// reader has drained some. What waits stays as it was printed.
constexpr std::size_t SHELL_PENDING_TEXT_LIMIT = 1u << 20;
constexpr std::size_t SHELL_PENDING_BURSTS_LIMIT = 16;
constexpr const char SHELL_BANNER[] = "QVT550 card shell - type help\r\n";
constexpr const char SHELL_PROMPT[] = "qvt550> ";

// The exact bytes that "burst N" queues: lines of 64 bytes (the last one
// shorter) of printable text, each ended by "\r\n".
std::string BurstText(std::uint64_t size);

class CardShell {
  public:
    CardShell();

    // Feeds console bytes; `card` answers info, temp and ip.
    void Input(const std::uint8_t* data, std::size_t count, const VirtualCard& card);
    // Moves up to `capacity` pending output bytes into `out`; returns how many.
    std::size_t Read(std::uint8_t* out, std::size_t capacity);

    bool Pending() const { return !queue_.empty(); }
    bool Stopped() const { return stopped_; }

  private:
    // Literal text, or a burst generated as it is read (up to 64 MiB).
    struct Piece {
        std::string text;
        std::uint64_t burstSize = 0;
        std::uint64_t done = 0;
    };

    void Queue(const std::string& text);
    void Run(const std::string& line, const VirtualCard& card);

    std::deque<Piece> queue_;
    std::size_t pendingText_ = 0;    // text bytes waiting in queue_
    std::size_t pendingBursts_ = 0;  // bursts waiting in queue_
    std::string line_;
    bool afterCr_ = false;
    bool stopped_ = false;
};

}  // namespace qvtsim
