#pragma once
// End-to-end test support: a private virtual card driver and a runner that
// starts the real qvtctl binary against it and captures everything it writes,
// on the kit's child-process runner and temporary folder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_server.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace qvttest {

struct RunOptions {
    std::string workingDirectory;      // empty: the test's own
    std::optional<std::string> input;  // standard input bytes; none: /dev/null
};

// Standard streams that are not the usual ones.
struct OddStreams {
    // Standard output opened on this file (for writing) instead of captured;
    // an empty name leaves descriptor 1 closed.
    std::optional<std::string> outputFile;
    bool closeInputAndError = false;  // descriptors 0 and 2 closed as well
};

// What one run of qvtctl left behind.
struct Result {
    std::string out;
    std::string err;
    int status = -1;  // the exit code as the shell sees it, or 128 + signal
};

// Runs qvtctl with `args` (argv[0] is always "qvtctl") on a host with no
// driver: nothing listens at the socket it is pointed at.
Result Run(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs qvtctl with the driver socket at `socketPath`.
Result RunWithSocket(const std::string& socketPath, const std::vector<std::string>& args,
                     const RunOptions& options = {}, const OddStreams& streams = {});
// The same for another program of the build (its path); argv[0] is its file name.
Result RunProgramWithSocket(const std::string& program, const std::string& socketPath,
                            const std::vector<std::string>& args, const RunOptions& options = {},
                            const OddStreams& streams = {});

// A running qvtsim Server on a private Unix socket, serving one scenario.
class VirtualDriver {
  public:
    VirtualDriver();  // the built-in scenario
    explicit VirtualDriver(const std::string& scenarioJson);
    ~VirtualDriver();
    VirtualDriver(const VirtualDriver&) = delete;
    VirtualDriver& operator=(const VirtualDriver&) = delete;

    qvtsim::Server& server() { return *server_; }
    const std::string& socketPath() const { return socketPath_; }

    Result Run(const std::vector<std::string>& args, const RunOptions& options = {},
               const OddStreams& streams = {}) const;
    Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {}) const;

    // The requests served so far with this control code, in arrival order.
    std::vector<qvtsim::RecordedRequest> Requests(std::uint32_t code) const;

  private:
    void Start(std::shared_ptr<const qvtsim::Scenario> scenario);

    TempDir dir_;
    std::string socketPath_;
    std::unique_ptr<qvtsim::Server> server_;
};

// {"cards":[...]} with the given card objects.
std::string Cards(const std::vector<std::string>& cardObjects);

// Fields of a recorded request packet, by packet offset (little-endian words).
std::uint32_t PacketWord(const qvtsim::RecordedRequest& request, std::size_t offset);
std::int32_t PacketInt(const qvtsim::RecordedRequest& request, std::size_t offset);
// 8-bit text up to its NUL, read at most `capacity` bytes.
std::string PacketText(const qvtsim::RecordedRequest& request, std::size_t offset,
                       std::size_t capacity);
// UTF-16 text up to its zero unit, at most `units` code units, as UTF-8.
std::string PacketWideText(const qvtsim::RecordedRequest& request, std::size_t offset,
                           std::size_t units);

}  // namespace qvttest
