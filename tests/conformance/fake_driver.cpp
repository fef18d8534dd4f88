#include "tests/conformance/fake_driver.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace conformance {

namespace {

// The card interface class in the Windows in-memory GUID layout.
const std::uint8_t CARD_CLASS[16] = {0xA4, 0x3F, 0x15, 0xA9, 0x2F, 0x35, 0xD7, 0x4F,
                                     0xA0, 0x5D, 0xF4, 0xEB, 0x57, 0x7D, 0x47, 0x93};
const char SUFFIX[] = "\\HALVERON\\550API";
constexpr std::uint32_t MAX_BODY = 65536;

bool ReadFull(int fd, void* buffer, std::size_t length) {
    auto* at = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t got = recv(fd, at, length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

void WriteFull(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

Bytes FrameOf(std::uint32_t type, const Bytes& body) {
    Bytes frame;
    PutU32(frame, type);
    PutU32(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Guards the drivers' configuration: the test thread writes it while no
// client is connected, the serving threads read it under this lock.
std::mutex& ConfigurationMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void PublishConfiguration() { std::lock_guard<std::mutex> publish(ConfigurationMutex()); }

void PutU32(Bytes& to, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) to.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t U32At(const Bytes& from, std::size_t offset) {
    if (offset + 4 > from.size()) throw std::out_of_range("U32At");
    return static_cast<std::uint32_t>(from[offset]) | (static_cast<std::uint32_t>(from[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(from[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(from[offset + 3]) << 24);
}

Bytes ResponsePacket(std::uint32_t status, const Bytes& payload) {
    Bytes packet(600, 0);
    Bytes header;
    PutU32(header, 600);
    PutU32(header, 0);
    PutU32(header, 0);
    PutU32(header, status);
    PutU32(header, 0);
    PutU32(header, 100);
    std::copy(header.begin(), header.end(), packet.begin());
    std::copy(payload.begin(), payload.begin() + std::min<std::size_t>(payload.size(), 576),
              packet.begin() + 24);
    return packet;
}

IoctlAnswer Answer(std::uint32_t status, const Bytes& payload) {
    IoctlAnswer answer;
    answer.output = ResponsePacket(status, payload);
    return answer;
}

FakeDriver::FakeDriver(std::string socketPath) : path_(std::move(socketPath)) {
    onOpen = [this](const std::string& path) -> std::uint32_t {
        for (const std::string& device : devicePaths) {
            if (path == device + SUFFIX) return 0;
        }
        return 2;
    };
    onIoctl = [](const Ioctl&) { return Answer(0); };

    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    unlink(path_.c_str());
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path_.c_str(), 0600) != 0 || listen(listenFd_, 16) != 0 || pipe2(wakeFds_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot listen at " + path_);
    }
    acceptor_ = std::thread(&FakeDriver::AcceptLoop, this);
}

FakeDriver::~FakeDriver() {
    const char stop = 's';
    (void)!write(wakeFds_[1], &stop, 1);
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : connectionFds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& server : servers_) server.join();
    for (int fd : connectionFds_) close(fd);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
    unlink(path_.c_str());
}

void FakeDriver::AllowUser(unsigned uid) { (void)!chown(path_.c_str(), uid, uid); }

void FakeDriver::AcceptLoop() {
    for (;;) {
        pollfd entries[2] = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        const int count = listenFd_ >= 0 ? 2 : 1;
        if (poll(entries, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (entries[0].revents != 0) {
            char why = 0;
            (void)!read(wakeFds_[0], &why, 1);
            if (why == 'l') {
                // Keep the socket file but refuse every later connection.
                std::lock_guard<std::mutex> lock(mutex_);
                close(listenFd_);
                listenFd_ = -1;
                listening_ = false;
                changed_.notify_all();
                continue;
            }
            break;
        }
        if (count == 2 && entries[1].revents != 0) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            connectionFds_.push_back(fd);
            servers_.emplace_back(&FakeDriver::Serve, this, fd, accepted_++);
        }
    }
    if (listenFd_ >= 0) close(listenFd_);
}

void FakeDriver::Log(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

void FakeDriver::Serve(int fd, std::size_t connection) {
    std::string opened;
    bool isOpen = false;
    bool clientHungUp = false;
    for (;;) {
        std::uint8_t header[8];
        if (!ReadFull(fd, header, sizeof(header))) {
            clientHungUp = true;
            break;
        }
        const Bytes headerBytes(header, header + 8);
        const std::uint32_t type = U32At(headerBytes, 0);
        const std::uint32_t length = U32At(headerBytes, 4);
        if (length > MAX_BODY) break;
        Bytes body(length);
        if (!ReadFull(fd, body.data(), body.size())) {
            clientHungUp = true;
            break;
        }
        Log(Event{Event::Frame, connection, type, body});
        std::unique_lock<std::mutex> configuration(ConfigurationMutex());

        if (type == 1) {
            if (length != 16 || hangUpOnEnumerate) break;
            Bytes reply;
            if (std::memcmp(body.data(), CARD_CLASS, 16) == 0) {
                PutU32(reply, static_cast<std::uint32_t>(devicePaths.size()));
                for (const std::string& path : devicePaths) {
                    PutU32(reply, static_cast<std::uint32_t>(path.size()));
                    reply.insert(reply.end(), path.begin(), path.end());
                }
            } else {
                PutU32(reply, 0);
            }
            if (stopListeningAfterEnumerate) {
                const char why = 'l';
                (void)!write(wakeFds_[1], &why, 1);
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !listening_; });
            }
            WriteFull(fd, FrameOf(0x81, reply));
        } else if (type == 2) {
            if (isOpen) break;
            const std::string path(body.begin(), body.end());
            const std::uint32_t error = onOpen(path);
            Bytes reply;
            PutU32(reply, error);
            WriteFull(fd, FrameOf(0x82, reply));
            if (error == 0) {
                isOpen = true;
                opened = path;
            }
        } else if (type == 3) {
            if (!isOpen || length < 8) break;
            Ioctl request{connection, opened, U32At(body, 0), U32At(body, 4),
                          Bytes(body.begin() + 8, body.end())};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ioctls_.push_back(request);
            }
            const IoctlAnswer answer = onIoctl(request);
            if (answer.kind == IoctlAnswer::HangUp) break;
            if (answer.kind == IoctlAnswer::Raw) {
                WriteFull(fd, answer.raw);
                break;
            }
            Bytes reply;
            PutU32(reply, answer.succeeded);
            PutU32(reply, answer.error);
            PutU32(reply, answer.bytesReturned);
            reply.insert(reply.end(), answer.output.begin(), answer.output.end());
            WriteFull(fd, FrameOf(0x83, reply));
        } else {
            break;
        }
    }
    // The fd itself is closed by the destructor, so its number cannot be
    // reused while another thread may still shut it down.
    shutdown(fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientHungUp) events_.push_back(Event{Event::Hangup, connection, 0, {}});
    ++closed_;
    changed_.notify_all();
}

std::vector<Event> FakeDriver::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<Ioctl> FakeDriver::Ioctls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ioctls_;
}

bool FakeDriver::WaitUntilAllClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return closed_ == accepted_; });
}

ScratchDir::ScratchDir() {
    char pattern[] = "/tmp/qvtconf-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

RunResult RunQvtctl(const RunSetup& setup, const std::vector<std::string>& args) {
    PublishConfiguration();
    std::vector<std::string> argvText{setup.argv0};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& entry : setup.environment) envText.push_back(entry.first + "=" + entry.second);
    std::vector<char*> envp;
    for (std::string& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int nullInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* directory = setup.workingDirectory.empty() ? nullptr : setup.workingDirectory.c_str();
    const pid_t child = fork();
    if (child == 0) {
        dup2(nullInput, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (directory != nullptr && chdir(directory) != 0) _exit(120);
        if (setup.runAsUser >= 0) {
            const auto id = static_cast<uid_t>(setup.runAsUser);
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(121);
        }
        execve(QVTCTL_BINARY, argv.data(), envp.data());
        _exit(122);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    close(nullInput);

    RunResult result;
    std::string* sinks[2] = {&result.out, &result.err};
    pollfd entries[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        // A run that hangs is a failure, not a reason to hang the suite.
        const int ready = poll(entries, 2, 20000);
        if (ready == 0) {
            kill(child, SIGKILL);
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i].fd < 0 || entries[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(entries[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(entries[i].fd);
                entries[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& entry : entries) {
        if (entry.fd >= 0) close(entry.fd);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunResult RunAgainst(const std::string& socketPath, const std::vector<std::string>& args) {
    RunSetup setup;
    setup.environment["QVT550_DRIVER_SOCKET"] = socketPath;
    return RunQvtctl(setup, args);
}

}  // namespace conformance
