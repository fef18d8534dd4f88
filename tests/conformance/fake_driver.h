#pragma once
// A card driver peer written from the socket contract alone, the way outside
// test equipment would write one: it serves ENUMERATE, OPEN and IOCTL on a
// Unix socket, answers each with whatever the test decides, and keeps a log of
// every frame and every hang-up, in the order in which they happened.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace conformance {

using Bytes = std::vector<std::uint8_t>;

void PutU32(Bytes& to, std::uint32_t value);
std::uint32_t U32At(const Bytes& from, std::size_t offset);

// One entry of the log.
struct Event {
    enum Kind { Frame, Hangup } kind;
    std::size_t connection;  // accept order, from 0
    std::uint32_t type = 0;  // Frame only
    Bytes body;              // Frame only
};

// An IOCTL request as it arrived.
struct Ioctl {
    std::size_t connection;
    std::string path;  // what this connection was opened with
    std::uint32_t code;
    std::uint32_t outputCapacity;
    Bytes input;
};

// What to do with one IOCTL.
struct IoctlAnswer {
    enum Kind { Reply, HangUp, Raw } kind = Reply;
    std::uint32_t succeeded = 1;
    std::uint32_t error = 0;
    std::uint32_t bytesReturned = 600;
    Bytes output;  // Reply: the output bytes
    Bytes raw;     // Raw: sent as they are, then the connection is closed
};

// A 600-byte response packet with the given status and payload bytes at 24.
Bytes ResponsePacket(std::uint32_t status, const Bytes& payload = {});
// A successful answer carrying that packet.
IoctlAnswer Answer(std::uint32_t status, const Bytes& payload = {});

class FakeDriver {
  public:
    using IoctlHandler = std::function<IoctlAnswer(const Ioctl&)>;
    using OpenHandler = std::function<std::uint32_t(const std::string& path)>;

    // Listens at `socketPath` at once.
    explicit FakeDriver(std::string socketPath);
    ~FakeDriver();
    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;

    // Configuration; set before qvtctl runs (see PublishConfiguration).
    std::vector<std::string> devicePaths;  // ENUMERATE answer for the card class
    // Default: 0 for an enumerated path followed by the interface suffix, else 2.
    OpenHandler onOpen;
    // Default: status 0 with an empty payload.
    IoctlHandler onIoctl;
    bool hangUpOnEnumerate = false;      // close the ENUMERATE connection unanswered
    bool stopListeningAfterEnumerate = false;  // later connects are refused
    // Owner of the socket file, so that a process of another user may connect.
    void AllowUser(unsigned uid);

    const std::string& socketPath() const { return path_; }
    std::vector<Event> Events() const;
    std::vector<Ioctl> Ioctls() const;
    // Waits until every accepted connection has been hung up by the client;
    // false if that did not happen within a few seconds.
    bool WaitUntilAllClosed();

  private:
    void AcceptLoop();
    void Serve(int fd, std::size_t connection);
    void Log(Event event);

    std::string path_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<Ioctl> ioctls_;
    std::vector<std::thread> servers_;
    std::vector<int> connectionFds_;
    std::size_t accepted_ = 0;
    std::size_t closed_ = 0;
    bool listening_ = true;
};

// A private folder removed with its contents at the end.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit code 0..255, or -1 when killed
};

struct RunSetup {
    std::string argv0 = "qvtctl";
    // The whole environment of the child; nothing else is inherited.
    std::map<std::string, std::string> environment;
    std::string workingDirectory;  // empty: the test's own
    int runAsUser = -1;            // >= 0: switch to this uid and gid (needs root)
};

// Makes every driver configuration written so far visible to the serving
// threads. The runners below do it themselves before they start qvtctl.
void PublishConfiguration();

// Runs the real qvtctl binary with `args` behind argv[0].
RunResult RunQvtctl(const RunSetup& setup, const std::vector<std::string>& args);
// The usual setup: only QVT550_DRIVER_SOCKET, pointing at `socketPath`.
RunResult RunAgainst(const std::string& socketPath, const std::vector<std::string>& args);

}  // namespace conformance
