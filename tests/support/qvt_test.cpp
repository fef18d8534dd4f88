#include "tests/support/qvt_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qvttest {
namespace {

constexpr const char SOCKET_VARIABLE[] = "QVT550_DRIVER_SOCKET";
// A run that has not ended by then is killed, so a hang fails one test
// instead of stalling the whole suite.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);
// Unix socket paths hold at most 107 characters.
constexpr std::size_t SOCKET_PATH_LIMIT = 100;

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string TempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string root = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    // Leave room for the folder and the socket name behind it.
    if (root.size() > SOCKET_PATH_LIMIT - 40) root = "/tmp";
    return root;
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        CloseFd(read);
        CloseFd(write);
    }
};

}  // namespace

// --- TempDir -------------------------------------------------------------------

TempDir::TempDir() {
    std::string pattern = TempRoot() + "/qvtt-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Child(const std::string& name) const { return path_ + "/" + name; }

// --- Running qvtctl ---------------------------------------------------------------

Result RunWithSocket(const std::string& socketPath, const std::vector<std::string>& args,
                     const RunOptions& options, const OddStreams& streams) {
    return RunProgramWithSocket(QVTCTL_BINARY, socketPath, args, options, streams);
}

Result RunProgramWithSocket(const std::string& program, const std::string& socketPath,
                            const std::vector<std::string>& args, const RunOptions& options,
                            const OddStreams& streams) {
    // Everything the child needs is built before fork: a child of a
    // multi-threaded process may only make async-signal-safe calls.
    std::vector<std::string> argvText;
    argvText.push_back(program.substr(program.find_last_of('/') + 1));
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    const std::string prefix = std::string(SOCKET_VARIABLE) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) envText.push_back(*entry);
    }
    envText.push_back(prefix + socketPath);
    std::vector<char*> envp;
    for (std::string& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);

    const char* const binary = program.c_str();
    const char* const directory =
        options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

    // Writing to a child that no longer reads must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);

    Pipe in, out, err;
    int devNull = -1;
    if (!options.input) {
        devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0) Fail("open /dev/null");
    }
    int outputFile = -1;
    if (streams.outputFile && !streams.outputFile->empty()) {
        outputFile = ::open(streams.outputFile->c_str(), O_WRONLY | O_CLOEXEC);
        if (outputFile < 0) Fail("open " + *streams.outputFile);
    }
    const bool closeOutput = streams.outputFile && streams.outputFile->empty();
    const bool closeInputAndError = streams.closeInputAndError;

    const pid_t child = ::fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        const int inFd = options.input ? in.read : devNull;
        const int outFd = outputFile >= 0 ? outputFile : out.write;
        if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(err.write, 2) < 0) {
            ::_exit(126);
        }
        if (closeOutput) ::close(1);
        if (closeInputAndError) {
            ::close(0);
            ::close(2);
        }
        if (directory != nullptr && ::chdir(directory) != 0) ::_exit(126);
        ::execve(binary, argv.data(), envp.data());
        ::_exit(127);
    }

    if (devNull >= 0) ::close(devNull);
    if (outputFile >= 0) ::close(outputFile);
    CloseFd(in.read);
    CloseFd(out.write);
    CloseFd(err.write);
    if (!options.input) CloseFd(in.write);

    Result result;
    const std::string input = options.input.value_or(std::string());
    std::size_t written = 0;
    if (in.write >= 0 && input.empty()) CloseFd(in.write);
    if (in.write >= 0) ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
    bool killed = false;
    while (out.read >= 0 || err.read >= 0) {
        pollfd fds[3];
        int count = 0;
        int* owners[3];
        std::string* sinks[3];
        if (out.read >= 0) {
            fds[count] = {out.read, POLLIN, 0};
            owners[count] = &out.read;
            sinks[count++] = &result.out;
        }
        if (err.read >= 0) {
            fds[count] = {err.read, POLLIN, 0};
            owners[count] = &err.read;
            sinks[count++] = &result.err;
        }
        if (in.write >= 0) {
            fds[count] = {in.write, POLLOUT, 0};
            owners[count] = &in.write;
            sinks[count++] = nullptr;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            killed = true;
            break;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            Fail("poll");
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (sinks[i] == nullptr) {
                const ssize_t n =
                    ::write(fds[i].fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) CloseFd(*owners[i]);
                if (written == input.size()) CloseFd(*owners[i]);
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                CloseFd(*owners[i]);
            }
        }
    }

    int wait = 0;
    while (::waitpid(child, &wait, 0) < 0) {
        if (errno != EINTR) Fail("waitpid");
    }
    if (WIFEXITED(wait)) {
        result.status = WEXITSTATUS(wait);
    } else if (WIFSIGNALED(wait)) {
        result.status = 128 + WTERMSIG(wait);
    }
    if (killed) result.err += "\n[" + argvText[0] + " killed: no end within the run limit]\n";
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
    std::string text;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t c = wide[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
        }
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            text.push_back(static_cast<char>(0xE0 | (c >> 12)));
            text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xF0 | (c >> 18)));
            text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}  // namespace qvttest
