#include "tests/support/qvt_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "platform/utf.h"
#include "sim/scenario.h"

namespace qvttest {
namespace {

constexpr const char SOCKET_VARIABLE[] = "QVT550_DRIVER_SOCKET";
// A run that has not ended by then is killed, so a hang fails one test
// instead of stalling the whole suite.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

}  // namespace

// --- Running qvtctl ---------------------------------------------------------------

Result RunWithSocket(const std::string& socketPath, const std::vector<std::string>& args,
                     const RunOptions& options, const OddStreams& streams) {
    return RunProgramWithSocket(QVTCTL_BINARY, socketPath, args, options, streams);
}

Result RunProgramWithSocket(const std::string& program, const std::string& socketPath,
                            const std::vector<std::string>& args, const RunOptions& options,
                            const OddStreams& streams) {
    ChildLaunch launch;
    launch.program = program;
    launch.argv.push_back(program.substr(program.find_last_of('/') + 1));
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.environment.push_back(std::string(SOCKET_VARIABLE) + "=" + socketPath);
    launch.workingDirectory = options.workingDirectory;
    RunStreams odd;
    if (streams.outputFile && !streams.outputFile->empty()) {
        odd.output = ::open(streams.outputFile->c_str(), O_WRONLY | O_CLOEXEC);
        if (odd.output < 0) throw std::runtime_error("open " + *streams.outputFile);
    }
    odd.closeOutput = streams.outputFile && streams.outputFile->empty();
    odd.closeInputAndError = streams.closeInputAndError;
    ChildResult child = RunChild(launch, options.input, RUN_LIMIT, odd);
    if (odd.output >= 0) ::close(odd.output);

    Result result;
    result.out = std::move(child.out);
    result.err = std::move(child.err);
    result.status = child.status.Shell();
    if (child.status.killed) result.err += "\n[" + launch.argv[0] + " killed: no end within the run limit]\n";
    return result;
}

Result Run(const std::vector<std::string>& args, const RunOptions& options) {
    TempDir empty;
    return RunWithSocket(empty.Child("no-driver.sock"), args, options);
}

// --- VirtualDriver -------------------------------------------------------------------

VirtualDriver::VirtualDriver() { Start(qvtsim::BuiltInScenario()); }

VirtualDriver::VirtualDriver(const std::string& scenarioJson) {
    Start(qvtsim::ParseScenario(scenarioJson, "test scenario"));
}

VirtualDriver::~VirtualDriver() {
    if (server_) server_->Stop();
}

void VirtualDriver::Start(std::shared_ptr<const qvtsim::Scenario> scenario) {
    socketPath_ = dir_.Child("driver.sock");
    server_ = std::make_unique<qvtsim::Server>(std::move(scenario));
    server_->ListenUnix(socketPath_);
    server_->Start();
}

Result VirtualDriver::Run(const std::vector<std::string>& args, const RunOptions& options,
                          const OddStreams& streams) const {
    return RunWithSocket(socketPath_, args, options, streams);
}

Result VirtualDriver::RunProgram(const std::string& program, const std::vector<std::string>& args,
                                 const RunOptions& options) const {
    return RunProgramWithSocket(program, socketPath_, args, options);
}

std::vector<qvtsim::RecordedRequest> VirtualDriver::Requests(std::uint32_t code) const {
    std::vector<qvtsim::RecordedRequest> matching;
    for (const qvtsim::RecordedRequest& request : server_->Requests()) {
        if (request.code == code) matching.push_back(request);
    }
    return matching;
}

// --- Helpers ----------------------------------------------------------------------------

std::string Cards(const std::vector<std::string>& cardObjects) {
    std::string json = "{\"cards\":[";
    for (std::size_t i = 0; i < cardObjects.size(); ++i) {
        if (i != 0) json += ",";
        json += cardObjects[i];
    }
    return json + "]}";
}

std::uint32_t PacketWord(const qvtsim::RecordedRequest& request, std::size_t offset) {
    if (offset + 4 > request.input.size()) throw std::out_of_range("word beyond the packet");
    const std::uint8_t* p = request.input.data() + offset;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::int32_t PacketInt(const qvtsim::RecordedRequest& request, std::size_t offset) {
    return static_cast<std::int32_t>(PacketWord(request, offset));
}

std::string PacketText(const qvtsim::RecordedRequest& request, std::size_t offset,
                       std::size_t capacity) {
    std::string text;
    for (std::size_t i = offset; i < offset + capacity && i < request.input.size(); ++i) {
        if (request.input[i] == 0) break;
        text.push_back(static_cast<char>(request.input[i]));
    }
    return text;
}

std::string PacketWideText(const qvtsim::RecordedRequest& request, std::size_t offset,
                           std::size_t units) {
    std::u16string wide;
    for (std::size_t i = 0; i < units && offset + 2 * i + 1 < request.input.size(); ++i) {
        const std::size_t at = offset + 2 * i;
        const char16_t unit =
            static_cast<char16_t>(request.input[at] | (request.input[at + 1] << 8));
        if (unit == 0) break;
        wide.push_back(unit);
    }
    return Utf16ToUtf8(wide.data(), wide.size());
}

}  // namespace qvttest
