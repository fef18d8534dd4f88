// qvtctl as a client of the driver socket: the frames it sends, how it takes
// the replies, how it finds the socket and how long it keeps each card open.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "tests/conformance/fake_driver.h"
#include "tests/conformance/records.h"

namespace conformance {
namespace {

const std::string SUFFIX = "\\HALVERON\\550API";
const Bytes CARD_CLASS = {0xA4, 0x3F, 0x15, 0xA9, 0x2F, 0x35, 0xD7, 0x4F,
                          0xA0, 0x5D, 0xF4, 0xEB, 0x57, 0x7D, 0x47, 0x93};

std::vector<Event> FramesOf(const std::vector<Event>& events, std::uint32_t type) {
    std::vector<Event> found;
    for (const Event& event : events) {
        if (event.kind == Event::Frame && event.type == type) found.push_back(event);
    }
    return found;
}

// Position in the log of the client's hang-up of `connection`, or -1.
long HangupAt(const std::vector<Event>& events, std::size_t connection) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == Event::Hangup && events[i].connection == connection) return static_cast<long>(i);
    }
    return -1;
}

long LastFrameAt(const std::vector<Event>& events) {
    long last = -1;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == Event::Frame) last = static_cast<long>(i);
    }
    return last;
}

// Every request packet has the same header and sizes, whatever the operation.
void ExpectWellFormed(const Ioctl& request) {
    ASSERT_EQ(request.input.size(), 600u) << std::hex << request.code;
    EXPECT_EQ(request.outputCapacity, 600u);
    EXPECT_EQ(U32At(request.input, 0), 600u);
    EXPECT_EQ(U32At(request.input, 4), 0u);
    EXPECT_EQ(U32At(request.input, 12), 0u);
    EXPECT_EQ(U32At(request.input, 20), 100u);
}

class DriverTest : public ::testing::Test {
  protected:
    RunResult Run(const std::vector<std::string>& args) {
        RunResult result = RunAgainst(driver.socketPath(), args);
        EXPECT_TRUE(driver.WaitUntilAllClosed());
        return result;
    }

    ScratchDir dir;
    FakeDriver driver{dir.path() + "/driver.sock"};
};

TEST_F(DriverTest, OneCardSessionFrameByFrame) {
    const std::string path = "\\\\?\\pci#ven_1d0f&dev_0550#4&1a2b3c&0&0008#{a9153fa4}";
    driver.devicePaths = {path};
    driver.onIoctl = [](const Ioctl&) { return Answer(0, InfoPayload({})); };
    const RunResult result = Run({"getinfo"});
    EXPECT_EQ(result.out,
              "Device 1\n"
              "   QVT550 Card\n"
              "   Chassis: 0, Slot: 3, Bus: 5, Device: 0, Function: 0\n"
              "   Unique Registration Number: 0x000000010000ABCD\n"
              "   FirmWare version: 2.3.4\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);

    const std::vector<Event> events = driver.Events();
    const auto enumerates = FramesOf(events, 1);
    const auto opens = FramesOf(events, 2);
    const auto ioctls = FramesOf(events, 3);
    ASSERT_EQ(enumerates.size(), 1u);
    EXPECT_EQ(enumerates[0].body, CARD_CLASS);
    for (const Event& event : events) {
        if (event.connection == enumerates[0].connection) {
            EXPECT_TRUE(event.kind == Event::Hangup || event.type == 1);
        }
    }
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_NE(opens[0].connection, enumerates[0].connection);
    EXPECT_EQ(std::string(opens[0].body.begin(), opens[0].body.end()), path + SUFFIX);
    ASSERT_EQ(ioctls.size(), 1u);
    EXPECT_EQ(ioctls[0].connection, opens[0].connection);
    ASSERT_EQ(ioctls[0].body.size(), 608u);
    EXPECT_EQ(U32At(ioctls[0].body, 0), GET_DEVICE_INFO);
    const Ioctl request = driver.Ioctls().at(0);
    ExpectWellFormed(request);
    EXPECT_EQ(PayloadWord(request, 0), 576u);
    // The card stays open until the run is over.
    EXPECT_GT(HangupAt(events, opens[0].connection), LastFrameAt(events));
}

// Answers of a card whose IP configuration is fixed; everything else succeeds
// with an empty payload, and the terminal poll fails at once.
IoctlAnswer PlainCard(const Ioctl& request) {
    if (request.code == GET_IP) {
        return Answer(0, IpPayload({1, 0xC0A8000A, 0xFFFFFF00, 0xC0A80001, 0x08080808, 0x08080404},
                                   {2, 0x0A000005, 0xFF000000, 0x0A000001, 0x01010101, 0x09090909}));
    }
    if (request.code == READ_TERMINAL_OUTPUT) return Answer(0x0BAD);
    return Answer(0);
}

struct RequestCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::uint32_t> codes;  // the IOCTLs, in order
    std::function<void(const std::vector<Ioctl>&, const std::string& scratch)> check;
};

class RequestTest : public DriverTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, SendsOneWellFormedRequestPerOperation) {
    const RequestCase& c = GetParam();
    driver.devicePaths = {"card"};
    driver.onIoctl = PlainCard;
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        if (arg == "@dir") arg = dir.path();
    }
    const RunResult result = Run(args);
    const std::vector<Ioctl> requests = driver.Ioctls();
    std::vector<std::uint32_t> codes;
    for (const Ioctl& request : requests) {
        codes.push_back(request.code);
        ExpectWellFormed(request);
    }
    EXPECT_EQ(codes, c.codes) << result.out;
    if (c.check && requests.size() == c.codes.size()) c.check(requests, dir.path());
}

// The six words of one port in a set request.
std::vector<std::uint32_t> PortWords(const Ioctl& request, int port) {
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 6; ++i) words.push_back(PayloadWord(request, 24 * port + 4 * i));
    return words;
}

std::string TextAt(const Ioctl& request, std::size_t payloadOffset, std::size_t capacity) {
    std::string text;
    for (std::size_t i = 0; i < capacity && request.input[24 + payloadOffset + i] != 0; ++i) {
        text.push_back(static_cast<char>(request.input[24 + payloadOffset + i]));
    }
    return text;
}

const std::vector<std::uint32_t> ETH0_READ = {1, 0xC0A8000A, 0xFFFFFF00, 0xC0A80001, 0x08080808, 0x08080404};
const std::vector<std::uint32_t> ETH1_READ = {2, 0x0A000005, 0xFF000000, 0x0A000001, 0x01010101, 0x09090909};

INSTANTIATE_TEST_SUITE_P(
    Operations, RequestTest,
    ::testing::Values(
        RequestCase{"getmac", {"getmac"}, {GET_MAC}, nullptr},
        RequestCase{"gettemp", {"gettemp"}, {GET_TEMPERATURES}, nullptr},
        RequestCase{"getload", {"getload", "extra"}, {GET_LOAD}, nullptr},
        RequestCase{"getip", {"getip"}, {GET_IP}, nullptr},
        RequestCase{"setip_static_eth1",
                    {"setip", "eth1", "10.1.2.3", "255.255.0.0"},
                    {GET_IP, SET_IP},
                    [](const std::vector<Ioctl>& r, const std::string&) {
                        EXPECT_EQ(PortWords(r[1], 0), ETH0_READ);
                        EXPECT_EQ(PortWords(r[1], 1),
                                  (std::vector<std::uint32_t>{1, 0x0A010203, 0xFFFF0000, 0x0A000001,
                                                              0x01010101, 0x09090909}));
                    }},
        RequestCase{"setip_dhcp_eth0",
                    {"setip", "eth0", "dhcp", "1.1.1.1"},
                    {GET_IP, SET_IP},
                    [](const std::vector<Ioctl>& r, const std::string&) {
                        std::vector<std::uint32_t> eth0 = ETH0_READ;
                        eth0[0] = 0;
                        EXPECT_EQ(PortWords(r[1], 0), eth0);
                        EXPECT_EQ(PortWords(r[1], 1), ETH1_READ);
                    }},
        RequestCase{"setip_all_fields",
                    {"setip", "eth0", "1.2.3.4", "255.0.0.0", "9.9.9.9", "8.8.8.8", "8.8.4.4", "7.7.7.7"},
                    {GET_IP, SET_IP},
                    [](const std::vector<Ioctl>& r, const std::string&) {
                        EXPECT_EQ(PortWords(r[1], 0),
                                  (std::vector<std::uint32_t>{1, 0x01020304, 0xFF000000, 0x09090909,
                                                              0x08080808, 0x08080404}));
                        EXPECT_EQ(PortWords(r[1], 1), ETH1_READ);
                    }},
        RequestCase{"setlog_everything",
                    {"setlog", "all", "-g", "*:4", "-n", "port 80", "-s", "-2", "-lpxery"},
                    {SET_LOGGING},
                    [](const std::vector<Ioctl>& r, const std::string&) {
                        EXPECT_EQ(PayloadWord(r[0], 0), 0x1FFu);
                        EXPECT_EQ(PayloadWord(r[0], 4), 3u);
                        EXPECT_EQ(TextAt(r[0], 8, 128), "*:4");
                        EXPECT_EQ(TextAt(r[0], 136, 128), "port 80");
                        EXPECT_EQ(PayloadWord(r[0], 264), 0xFFFFFFFEu);
                    }},
        RequestCase{"setlog_none",
                    {"setlog", "none", "-s", "3"},
                    {SET_LOGGING},
                    [](const std::vector<Ioctl>& r, const std::string&) {
                        EXPECT_EQ(PayloadWord(r[0], 0), 0x4u);
                        EXPECT_EQ(PayloadWord(r[0], 4), 0u);
                        EXPECT_EQ(r[0].input[24 + 8], 0);
                        EXPECT_EQ(r[0].input[24 + 136], 0);
                        EXPECT_EQ(PayloadWord(r[0], 264), 3u);
                    }},
        RequestCase{"getlogs",
                    {"getlogs", "@dir", "ignored"},
                    {GET_LOG_FILES},
                    [](const std::vector<Ioctl>& r, const std::string& scratch) {
                        for (std::size_t i = 0; i < scratch.size(); ++i) {
                            ASSERT_EQ(r[0].input[24 + 2 * i], static_cast<std::uint8_t>(scratch[i])) << i;
                            ASSERT_EQ(r[0].input[25 + 2 * i], 0) << i;
                        }
                        EXPECT_EQ(r[0].input[24 + 2 * scratch.size()], 0);
                        EXPECT_EQ(r[0].input[25 + 2 * scratch.size()], 0);
                    }},
        RequestCase{"terminal", {"terminal"}, {READ_TERMINAL_OUTPUT}, nullptr},
        // Usage errors reach no card; a bad address stops before the write.
        RequestCase{"setip_usage", {"setip", "eth0"}, {}, nullptr},
        RequestCase{"setip_bad_address", {"setip", "eth0", "1.2.3", "255.0.0.0"}, {GET_IP}, nullptr},
        RequestCase{"getlogs_usage", {"getlogs"}, {}, nullptr},
        RequestCase{"setlog_usage", {"setlog", "file", "all"}, {}, nullptr},
        RequestCase{"setlog_unknown_method", {"setlog", "everything"}, {}, nullptr}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// How the reply of one getload call decides its outcome.
struct ReplyCase {
    const char* name;
    std::function<IoctlAnswer()> answer;
    const char* out;  // after the header
};

class ReplyTest : public DriverTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, DecidesTheOutcome) {
    const ReplyCase& c = GetParam();
    driver.devicePaths = {"card"};
    driver.onIoctl = [&c](const Ioctl&) { return c.answer(); };
    const RunResult result = Run({"getload"});
    EXPECT_EQ(result.out, std::string("Device 1\n") + c.out);
    EXPECT_EQ(result.status, std::string(c.out).rfind("Failed", 0) == 0 ? 254 : 0);
    EXPECT_EQ(result.err, "");
}

Bytes Load(std::uint32_t status, std::uint32_t load) {
    Bytes payload;
    SetU32(payload, 0, load);
    return ResponsePacket(status, payload);
}

IoctlAnswer Reply(std::uint32_t succeeded, std::uint32_t error, std::uint32_t bytes, Bytes output) {
    IoctlAnswer answer;
    answer.succeeded = succeeded;
    answer.error = error;
    answer.bytesReturned = bytes;
    answer.output = std::move(output);
    return answer;
}

const char* const FAILED = "Failed to get load!\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(
        ReplyCase{"complete", [] { return Reply(1, 0, 600, Load(0, 42)); }, "   Device load: 42%\n"},
        ReplyCase{"bytes_599", [] { return Reply(1, 0, 599, Load(0, 42)); }, FAILED},
        ReplyCase{"bytes_601", [] { return Reply(1, 0, 601, Load(0, 42)); }, FAILED},
        ReplyCase{"bytes_0", [] { return Reply(1, 0, 0, Load(0, 42)); }, FAILED},
        // Fewer output bytes than 600: they land at the start of the response.
        ReplyCase{"short_output",
                  [] {
                      Bytes packet = Load(0, 42);
                      packet.resize(28);
                      return Reply(1, 0, 600, packet);
                  },
                  "   Device load: 42%\n"},
        ReplyCase{"short_output_short_count",
                  [] {
                      Bytes packet = Load(0, 42);
                      packet.resize(28);
                      return Reply(1, 0, 28, packet);
                  },
                  FAILED},
        ReplyCase{"false_without_error", [] { return Reply(0, 0, 3, Load(0, 7)); }, "   Device load: 7%\n"},
        ReplyCase{"false_without_error_status", [] { return Reply(0, 0, 600, Load(9, 7)); }, FAILED},
        ReplyCase{"false_io_pending", [] { return Reply(0, 997, 600, Load(0, 7)); }, FAILED},
        ReplyCase{"false_noaccess", [] { return Reply(0, 998, 600, Load(0, 7)); }, FAILED},
        ReplyCase{"false_no_resources", [] { return Reply(0, 1450, 600, Load(0, 7)); }, FAILED},
        ReplyCase{"false_other", [] { return Reply(0, 31, 600, Load(0, 7)); }, FAILED},
        ReplyCase{"status_transfer_code", [] { return Reply(1, 0, 600, Load(0x0134000B, 7)); }, FAILED},
        ReplyCase{"hang_up",
                  [] {
                      IoctlAnswer answer;
                      answer.kind = IoctlAnswer::HangUp;
                      return answer;
                  },
                  FAILED},
        ReplyCase{"half_a_reply",
                  [] {
                      IoctlAnswer answer;
                      answer.kind = IoctlAnswer::Raw;
                      PutU32(answer.raw, 0x83);
                      PutU32(answer.raw, 612);
                      PutU32(answer.raw, 1);
                      return answer;
                  },
                  FAILED}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(DriverTest, InfoRecordLengthDecidesWhetherItIsShown) {
    driver.devicePaths = {"card"};
    struct Row {
        std::uint32_t length;
        bool shown;
    };
    for (const Row row : {Row{576, true}, Row{600, true}, Row{572, true}, Row{571, false}, Row{0, false}}) {
        InfoFields fields;
        fields.length = row.length;
        driver.onIoctl = [fields](const Ioctl&) { return Answer(0, InfoPayload(fields)); };
        const RunResult result = Run({"getinfo"});
        EXPECT_EQ(result.out.find("Failed to get device info for device 1!\n") == std::string::npos, row.shown)
            << row.length << ": " << result.out;
        EXPECT_EQ(result.status, row.shown ? 0 : 254) << row.length;
    }
}

TEST_F(DriverTest, OpenFailuresTakeNoPosition) {
    driver.devicePaths = {"A", "B", "C"};
    driver.onOpen = [](const std::string& path) -> std::uint32_t {
        if (path == "A" + SUFFIX) return 2;
        if (path == "B" + SUFFIX) return 5;
        return path == "C" + SUFFIX ? 0 : 2;
    };
    RunResult result = Run({"getnumcards"});
    EXPECT_EQ(result.out, "Found 1 card(s) in the system\n");
    EXPECT_EQ(result.status, 1);

    result = Run({"getload", "-d", "1"});
    EXPECT_EQ(result.out, "Device 1\n   Device load: 0%\n");
    const std::vector<Ioctl> requests = driver.Ioctls();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "C" + SUFFIX);
}

TEST_F(DriverTest, ShortAndLongDevicePaths) {
    // The suffix brings a 243-character path to 259, the most that fits; one
    // more character and the interface is skipped rather than opened cut.
    const std::string fits(243, 'f');
    const std::string tooLong(244, 'l');
    driver.devicePaths = {"a", "bc", "", fits, tooLong, "def"};
    const RunResult result = Run({"getnumcards"});
    EXPECT_EQ(result.out, "Found 5 card(s) in the system\n");
    EXPECT_EQ(result.status, 5);
    std::vector<std::string> opened;
    for (const Event& open : FramesOf(driver.Events(), 2)) opened.emplace_back(open.body.begin(), open.body.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"a" + SUFFIX, "bc" + SUFFIX, SUFFIX, fits + SUFFIX, "def" + SUFFIX}));
}

TEST_F(DriverTest, CardsWithoutAnEnumerateAnswer) {
    driver.devicePaths = {"card"};
    driver.hangUpOnEnumerate = true;
    RunResult result = Run({"getnumcards"});
    EXPECT_EQ(result.out, "Found 0 card(s) in the system\n");
    EXPECT_EQ(result.status, 0);
    result = Run({"getinfo", "-d", "5"});
    EXPECT_EQ(result.out, "No cards found\n");
    EXPECT_EQ(result.status, 253);
    EXPECT_TRUE(FramesOf(driver.Events(), 2).empty());
}

TEST_F(DriverTest, RefusedOpenLeavesNoCard) {
    driver.devicePaths = {"card"};
    driver.stopListeningAfterEnumerate = true;
    const RunResult result = Run({"getinfo"});
    EXPECT_EQ(result.out, "No cards found\n");
    EXPECT_EQ(result.status, 253);
    EXPECT_EQ(FramesOf(driver.Events(), 1).size(), 1u);
}

TEST(NoDriver, NothingListeningMeansNoCards) {
    ScratchDir dir;
    // A socket file that nobody listens on any more refuses the connection.
    const std::string stale = dir.path() + "/stale.sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);

    for (const std::string& path : {dir.path() + "/absent.sock", stale}) {
        RunResult result = RunAgainst(path, {"getnumcards"});
        EXPECT_EQ(result.out, "Found 0 card(s) in the system\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        result = RunAgainst(path, {"getmac"});
        EXPECT_EQ(result.out, "No cards found\n");
        EXPECT_EQ(result.status, 253);
    }
}

TEST_F(DriverTest, EachCardHasItsOwnConnectionForTheWholeRun) {
    driver.devicePaths = {"A", "B", "C"};
    driver.onIoctl = [](const Ioctl& request) {
        // Card A breaks in the middle of its call; the others are unaffected.
        if (request.path == "A" + SUFFIX) {
            IoctlAnswer answer;
            answer.kind = IoctlAnswer::HangUp;
            return answer;
        }
        Bytes payload;
        SetU32(payload, 0, request.path == "B" + SUFFIX ? 20 : 30);
        return Answer(0, payload);
    };
    RunResult result = Run({"getload"});
    EXPECT_EQ(result.out,
              "Device 1\nFailed to get load!\nDevice 2\n   Device load: 20%\nDevice 3\n   Device load: 30%\n");
    EXPECT_EQ(result.status, 254);
    std::set<std::size_t> connections;
    for (const Ioctl& request : driver.Ioctls()) connections.insert(request.connection);
    EXPECT_EQ(connections.size(), 3u);

    ScratchDir otherDir;
    FakeDriver other(otherDir.path() + "/d.sock");
    other.devicePaths = {"A", "B", "C"};
    result = RunAgainst(other.socketPath(), {"getload", "-d", "2"});
    ASSERT_TRUE(other.WaitUntilAllClosed());
    EXPECT_EQ(result.out, "Device 2\n   Device load: 0%\n");
    const std::vector<Event> events = other.Events();
    const auto opens = FramesOf(events, 2);
    ASSERT_EQ(opens.size(), 3u);
    const std::vector<Ioctl> requests = other.Ioctls();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "B" + SUFFIX);
    // Unselected cards too stay open until after the last request.
    for (const Event& open : opens) EXPECT_GT(HangupAt(events, open.connection), LastFrameAt(events));
}

// Which socket the client reaches, told apart by each driver's card count.
TEST(SocketPath, Resolution) {
    ScratchDir dir;
    FakeDriver named(dir.path() + "/named.sock");
    named.devicePaths = {"n1", "n2"};
    FakeDriver runtime(dir.path() + "/qvt550-driver.sock");
    runtime.devicePaths = {"r1"};
    ScratchDir emptyRuntime;

    struct Row {
        std::map<std::string, std::string> environment;
        const char* out;
    };
    const Row rows[] = {
        {{{"QVT550_DRIVER_SOCKET", named.socketPath()}, {"XDG_RUNTIME_DIR", dir.path()}},
         "Found 2 card(s) in the system\n"},
        {{{"QVT550_DRIVER_SOCKET", ""}, {"XDG_RUNTIME_DIR", dir.path()}}, "Found 1 card(s) in the system\n"},
        {{{"XDG_RUNTIME_DIR", dir.path()}}, "Found 1 card(s) in the system\n"},
        // A runtime folder without a driver socket means no cards; there is
        // no further fallback.
        {{{"XDG_RUNTIME_DIR", emptyRuntime.path()}}, "Found 0 card(s) in the system\n"},
    };
    for (const Row& row : rows) {
        RunSetup setup;
        setup.environment = row.environment;
        const RunResult result = RunQvtctl(setup, {"getnumcards"});
        EXPECT_EQ(result.out, row.out) << ::testing::PrintToString(row.environment);
    }
}

TEST(SocketPath, FallsBackToThePerUserSocketInTmp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a private user id, which only root can take";
    // A user id of this test's own, so the path cannot meet anyone's driver.
    const unsigned uid = 1500000000u + static_cast<unsigned>(getpid());
    FakeDriver driver("/tmp/qvt550-driver-" + std::to_string(uid) + ".sock");
    driver.devicePaths = {"t1", "t2", "t3"};
    driver.AllowUser(uid);
    for (const auto& environment : {std::map<std::string, std::string>{},
                                    std::map<std::string, std::string>{{"QVT550_DRIVER_SOCKET", ""},
                                                                       {"XDG_RUNTIME_DIR", ""}}}) {
        RunSetup setup;
        setup.environment = environment;
        setup.runAsUser = static_cast<int>(uid);
        setup.workingDirectory = "/";
        const RunResult result = RunQvtctl(setup, {"getnumcards"});
        EXPECT_EQ(result.out, "Found 3 card(s) in the system\n") << result.err;
        EXPECT_EQ(result.status, 3);
    }
}

}  // namespace
}  // namespace conformance
