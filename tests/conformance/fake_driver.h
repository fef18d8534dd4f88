#pragma once
// A card driver peer written from the socket contract alone, the way outside
// test equipment would write one: it serves ENUMERATE, OPEN and IOCTL on a
// Unix socket, answers each with whatever the test decides, and keeps a log of
// every frame and every hang-up, in the order in which they happened.
//
// An independent peer on purpose: the message types, the interface class, the
// interface suffix and the record layouts (records.h) are this suite's own
// copy, written from the protocol page, not the product's. Only the frame
// transport, the child runner and the temporary folder come from the test
// kit, which includes no product header.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted_peer.h"

namespace conformance {

using qvttest::Bytes;

inline void PutU32(Bytes& to, std::uint32_t value) { qvttest::AppendU32(to, value); }
inline std::uint32_t U32At(const Bytes& from, std::size_t offset) { return qvttest::ReadU32(from, offset); }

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

    const std::string& socketPath() const { return peer_->socketPath(); }
    std::vector<Event> Events() const;
    std::vector<Ioctl> Ioctls() const;
    // Waits until every accepted connection has been hung up by the client;
    // false if that did not happen within a few seconds.
    bool WaitUntilAllClosed();

  private:
    void OnFrame(qvttest::PeerConnection& connection, const qvttest::Frame& frame);

    struct Connection {
        bool isOpen = false;
        std::string opened;
    };
    mutable std::mutex mutex_;
    std::map<std::size_t, Connection> connections_;
    std::vector<Ioctl> ioctls_;
    // Last: it serves on threads of its own from construction to destruction.
    std::unique_ptr<qvttest::ScriptedPeer> peer_;
};

// A private folder removed with its contents at the end.
using ScratchDir = qvttest::TempDir;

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
