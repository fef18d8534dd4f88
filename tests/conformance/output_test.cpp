// Every text qvtctl writes, byte for byte, with its stream and exit status.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "tests/conformance/fake_driver.h"
#include "tests/conformance/records.h"

namespace conformance {
namespace {

const std::string SUFFIX = "\\HALVERON\\550API";

// One card's answers; a code in `failing` is answered with a non-zero status.
struct Card {
    InfoFields info;
    Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    std::vector<std::int32_t> temperatures = {45999, -1500, 999, -999, 1000};
    std::uint32_t load = 100;
    Bytes ip = IpPayload({7, 0xC0A8000A, 0xFFFFFF00, 0, 0xFFFFFFFF, 0x08080404},
                         {2, 0x0A000005, 0xFF000000, 0x0A000001, 0x01010101, 0x09090909});
    std::set<std::uint32_t> failing;
};

void Serve(FakeDriver& driver, std::vector<Card> cards) {
    driver.devicePaths.clear();
    for (std::size_t i = 0; i < cards.size(); ++i) driver.devicePaths.push_back("card" + std::to_string(i + 1));
    driver.onIoctl = [cards](const Ioctl& request) {
        const std::size_t index = std::stoul(request.path.substr(4, request.path.size() - 4 - SUFFIX.size())) - 1;
        const Card& card = cards.at(index);
        if (card.failing.count(request.code) != 0) return Answer(0xE0000001);
        Bytes payload;
        switch (request.code) {
            case GET_DEVICE_INFO:
                payload = InfoPayload(card.info);
                break;
            case GET_MAC:
                payload = card.mac;
                break;
            case GET_TEMPERATURES:
                for (std::size_t i = 0; i < card.temperatures.size(); ++i) {
                    SetU32(payload, 4 * i, static_cast<std::uint32_t>(card.temperatures[i]));
                }
                break;
            case GET_LOAD:
                SetU32(payload, 0, card.load);
                break;
            case GET_IP:
                payload = card.ip;
                break;
            default:
                break;
        }
        return Answer(0, payload);
    };
}

Card FailingOn(std::uint32_t code) {
    Card card;
    card.failing.insert(code);
    return card;
}

Card InfoCard(const InfoFields& info) {
    Card card;
    card.info = info;
    return card;
}

Card IpCard(const Bytes& ip) {
    Card card;
    card.ip = ip;
    return card;
}

struct OutputCase {
    const char* name;
    std::vector<Card> cards;
    std::vector<std::string> args;
    std::string out;
    int status;
};

class OutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputTest, ExactBytesAndStatus) {
    const OutputCase& c = GetParam();
    ScratchDir dir;
    FakeDriver driver(dir.path() + "/driver.sock");
    Serve(driver, c.cards);
    const RunResult result = RunAgainst(driver.socketPath(), c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
}

const std::vector<Card> ONE(1);
const std::vector<Card> TWO(2);
const std::vector<Card> THREE(3);

const std::string INFO =
    "   QVT550 Card\n"
    "   Chassis: 0, Slot: 3, Bus: 5, Device: 0, Function: 0\n"
    "   Unique Registration Number: 0x000000010000ABCD\n"
    "   FirmWare version: 2.3.4\n";
const std::string LOAD = "   Device load: 100%\n";
const std::string SETIP_USAGE =
    "Not enough arguments to setip!\n"
    "example usages:\n"
    "   qvtctl setip eth0 ip netmask [gateway] [primarydns] [alternatedns]\n"
    "   qvtctl setip eth1 dhcp\n";
const std::string SETLOG_USAGE =
    "No logging method specified! Use either: none, file, print, all\n"
    "example usages:\n"
    "   qvtctl setlog file -s 3 -g 4   (log to file and set kav logging level 3, gstreamer level 4)";

INSTANTIATE_TEST_SUITE_P(
    Status, OutputTest,
    ::testing::Values(
        OutputCase{"getinfo", ONE, {"getinfo"}, "Device 1\n" + INFO, 0},
        OutputCase{"getinfo_other_values",
                   {InfoCard(InfoFields{"X-7", -1, 12, 255, 31, 7, 0xFFFEFDFC, 0xFFFFFFFF, 0x89ABCDEF, 576})},
                   {"getinfo"},
                   "Device 1\n   X-7\n   Chassis: -1, Slot: 12, Bus: 255, Device: 31, Function: 7\n"
                   "   Unique Registration Number: 0x89ABCDEFFFFFFFFF\n   FirmWare version: 254.253.252\n",
                   0},
        OutputCase{"getinfo_fails_on_card_2",
                   {Card(), FailingOn(GET_DEVICE_INFO), Card()},
                   {"getinfo"},
                   "Device 1\n" + INFO + "Device 2\nFailed to get device info for device 2!\nDevice 3\n" + INFO,
                   254},
        OutputCase{"getmac", ONE, {"getmac"},
                   "Device 1\n   MAC Address A: 00:1a:2b:3c:4d:5e\n   MAC Address B: a0:b1:c2:d3:e4:f5\n", 0},
        OutputCase{"gettemp", ONE, {"gettemp"},
                   "Device 1\n   Board Temperature: 45\xF8\n   CPU Temperatures: -1\xF8" "C 0\xF8" "C 0\xF8" "C 1\xF8"
                   "C\n",
                   0},
        OutputCase{"getload", ONE, {"getload"}, "Device 1\n" + LOAD, 0},
        OutputCase{"status_failures",
                   {FailingOn(GET_MAC)}, {"getmac"}, "Device 1\nFailed to get MAC addresses!\n", 254},
        OutputCase{"temp_failure", {FailingOn(GET_TEMPERATURES)}, {"gettemp"},
                   "Device 1\nFailed to get temperature!\n", 254},
        OutputCase{"load_failure", {FailingOn(GET_LOAD)}, {"getload"}, "Device 1\nFailed to get load!\n", 254},
        OutputCase{"index_2_fails_alone", {Card(), FailingOn(GET_LOAD), Card()}, {"getload", "-d", "2"},
                   "Device 2\nFailed to get load!\n", 254}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Selection, OutputTest,
    ::testing::Values(
        OutputCase{"count_none", {}, {"getnumcards"}, "Found 0 card(s) in the system\n", 0},
        OutputCase{"count_three_with_index", THREE, {"getnumcards", "-d", "7", "x"},
                   "Found 3 card(s) in the system\n", 3},
        OutputCase{"no_cards", {}, {"getinfo", "-d", "5"}, "No cards found\n", 253},
        OutputCase{"no_cards_terminal", {}, {"terminal"}, "No cards found\n", 253},
        OutputCase{"index_above", TWO, {"getinfo", "-d", "3"}, "Device with index 3 not found\n", 253},
        OutputCase{"index_negative", TWO, {"getinfo", "-d", "-1"}, "Device with index -1 not found\n", 253},
        OutputCase{"index_last", TWO, {"getload", "-d", "2"}, "Device 2\n" + LOAD, 0},
        OutputCase{"walk_all", TWO, {"getload"}, "Device 1\n" + LOAD + "Device 2\n" + LOAD, 0},
        OutputCase{"terminal_needs_index", TWO, {"terminal"},
                   "Specify which device to open a terminal on using -d argument\n", 255},
        OutputCase{"terminal_index_2", {Card(), FailingOn(READ_TERMINAL_OUTPUT)}, {"terminal", "-d", "2"}, "Failed to get terminal output!\n", 0},
        // Joined to an option only by '=' or without a blank, a value is an
        // operation argument, and the index stays 0.
        OutputCase{"glued_value_is_an_argument", TWO, {"getload", "-d2"},
                   "Device 1\n" + LOAD + "Device 2\n" + LOAD, 0}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Network, OutputTest,
    ::testing::Values(
        OutputCase{"getip", ONE, {"getip", "ignored"},
                   "Device 1\n"
                   "eth0    IP Address:   192.168.0.10\n"
                   "   Netmask:      255.255.255.0\n"
                   "   Gateway:      0.0.0.0\n"
                   "   PrimaryDNS:   255.255.255.255\n"
                   "   AlternateDNS: 8.8.4.4\n"
                   "eth1 Auto\n"
                   "   IP Address:   10.0.0.5\n"
                   "   Netmask:      255.0.0.0\n"
                   "   Gateway:      10.0.0.1\n"
                   "   PrimaryDNS:   1.1.1.1\n"
                   "   AlternateDNS: 9.9.9.9\n",
                   0},
        OutputCase{"getip_modes",
                   {IpCard(IpPayload({0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}))},
                   {"getip"},
                   "Device 1\neth0 DHCP\n   IP Address:   0.0.0.0\n   Netmask:      0.0.0.0\n"
                   "   Gateway:      0.0.0.0\n   PrimaryDNS:   0.0.0.0\n   AlternateDNS: 0.0.0.0\n"
                   "eth1 Static\n   IP Address:   0.0.0.0\n   Netmask:      0.0.0.0\n"
                   "   Gateway:      0.0.0.0\n   PrimaryDNS:   0.0.0.0\n   AlternateDNS: 0.0.0.0\n",
                   0},
        OutputCase{"getip_failure", {FailingOn(GET_IP)}, {"getip"},
                   "Device 1\nFailed to get current IP address configuration!\n", 254},
        OutputCase{"setip_done", ONE, {"setip", "eth0", "dhcp"}, "Device 1\n", 0},
        OutputCase{"setip_usage_stops_at_first_card", THREE, {"setip", "eth0"}, "Device 1\n" + SETIP_USAGE, 255},
        OutputCase{"setip_usage_no_arguments", ONE, {"setip"}, "Device 1\n" + SETIP_USAGE, 255},
        OutputCase{"setip_invalid_port", ONE, {"setip", "ETH0", "dhcp"},
                   "Device 1\nInvalid port, should be either eth0 or eth1!\n", 255},
        OutputCase{"setip_netmask_missing", ONE, {"setip", "eth0", "DHCP"},
                   "Device 1\nnetmask must be specified when configuring a static ip address\n", 255},
        OutputCase{"setip_read_failure_then_usage_error",
                   {FailingOn(GET_IP), Card()},
                   {"setip", "eth2", "dhcp"},
                   "Device 1\nFailed to get current IP address configuration!\nDevice 2\n"
                   "Invalid port, should be either eth0 or eth1!\n",
                   255},
        OutputCase{"setip_write_failure", {FailingOn(SET_IP), Card()}, {"setip", "eth1", "dhcp"},
                   "Device 1\nFailed to set IP address configuration!\nDevice 2\n", 254},
        // A bad address stops the run before anything is written.
        OutputCase{"setip_bad_address", ONE, {"setip", "eth0", "300.1.1.1", "255.0.0.0", "x"},
                   "Device 1\nUnable to parse IP address 300.1.1.1!\nUnable to parse IP address x!\n", 255}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Logging, OutputTest,
    ::testing::Values(
        OutputCase{"getlogs_usage", TWO, {"getlogs"},
                   "Device 1\nNot enough arguments to getlogs!\nexample usages:\n   qvtctl getlogs c:\\directory\n",
                   255},
        OutputCase{"getlogs_failure", {FailingOn(GET_LOG_FILES)}, {"getlogs", "/tmp"},
                   "Device 1\nFailed to get logs files!\n", 254},
        OutputCase{"setlog_usage_none", TWO, {"setlog"}, "Device 1\n" + SETLOG_USAGE, 255},
        OutputCase{"setlog_usage_two", ONE, {"setlog", "file", "print"}, "Device 1\n" + SETLOG_USAGE, 255},
        OutputCase{"setlog_case", ONE, {"setlog", "FILE"}, "Device 1\nUnrecognised logging method: FILE\n", 255},
        OutputCase{"setlog_none", ONE, {"setlog", "none"}, "Device 1\nDisabling all logging\n", 0},
        OutputCase{"setlog_file_plain", ONE, {"setlog", "file"}, "Device 1\nDisabling all logging\n", 0},
        OutputCase{"setlog_none_kav", ONE, {"setlog", "none", "-s", "3"},
                   "Device 1\nEnabling kav logging level: 3\nDisabling all logging\n", 0},
        OutputCase{"setlog_order", ONE, {"setlog", "-y", "all", "-l"},
                   "Device 1\nEnabling long term logging\nEnabling System diagnostic logging\n", 0},
        OutputCase{"setlog_every_line", ONE,
                   {"setlog", "print", "-y", "-r", "-e", "-x", "-p", "-l", "--kav", "-2", "--net", "udp",
                    "--gstreamer", "*:5"},
                   "Device 1\n"
                   "Enabling gstreamer logging with filter: *:5\n"
                   "Enabling packet capture with filter: udp\n"
                   "Enabling kav logging level: -2\n"
                   "Enabling long term logging\n"
                   "Enabling pipeline logging\n"
                   "Enabling protocol debugging\n"
                   "Enabling H.264 capture filter\n"
                   "Enabling NV12 capture filter\n"
                   "Enabling System diagnostic logging\n",
                   0},
        OutputCase{"setlog_each_card", TWO, {"setlog", "file", "-p"},
                   "Device 1\nEnabling pipeline logging\nDevice 2\nEnabling pipeline logging\n", 0},
        OutputCase{"setlog_failure", {FailingOn(SET_LOGGING), Card()}, {"setlog", "all", "-x"},
                   "Device 1\nEnabling protocol debugging\nFailed to Enable Debug Logging!\n"
                   "Device 2\nEnabling protocol debugging\n",
                   254},
        OutputCase{"setlog_longest_filter", ONE, {"setlog", "all", "-g", std::string(127, 'g')},
                   "Device 1\nEnabling gstreamer logging with filter: " + std::string(127, 'g') + "\n", 0},
        // A filter that does not fit its request field is refused, not cut.
        OutputCase{"setlog_filter_too_long", ONE, {"setlog", "all", "-n", std::string(128, 'n')},
                   "Device 1\nNetwork packet capture filter is longer than 127 characters!\n", 255}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST(ProgramName, UsageLinesNameTheProgramAsTyped) {
    ScratchDir dir;
    FakeDriver driver(dir.path() + "/driver.sock");
    Serve(driver, ONE);
    RunSetup setup;
    setup.argv0 = "./bin/../QVTCTL.EXE";
    setup.environment["QVT550_DRIVER_SOCKET"] = driver.socketPath();
    RunResult result = RunQvtctl(setup, {"getlogs"});
    EXPECT_EQ(result.out,
              "Device 1\nNot enough arguments to getlogs!\nexample usages:\n"
              "   ./bin/../QVTCTL.EXE getlogs c:\\directory\n");
    result = RunQvtctl(setup, {"--version"});
    EXPECT_EQ(result.out, "\n./bin/../QVTCTL.EXE  version: 1.2\n\n");
    result = RunQvtctl(setup, {"setip", "x"});
    EXPECT_NE(result.out.find("   ./bin/../QVTCTL.EXE setip eth1 dhcp\n"), std::string::npos) << result.out;
}

TEST(GetLogs, PerCardFoldersWhenAllOfSeveralCards) {
    ScratchDir dir;
    FakeDriver driver(dir.path() + "/driver.sock");
    Serve(driver, TWO);
    RunSetup setup;
    setup.environment["QVT550_DRIVER_SOCKET"] = driver.socketPath();
    setup.workingDirectory = dir.path();

    // Without the parent folder the first creation fails and stops the run.
    RunResult result = RunQvtctl(setup, {"getlogs", "logs"});
    EXPECT_EQ(result.out, "Device 1\nFailed to create folder " + dir.path() + "/logs/device1!\n");
    EXPECT_EQ(result.status, 255);

    ASSERT_EQ(mkdir((dir.path() + "/logs").c_str(), 0755), 0);
    result = RunQvtctl(setup, {"getlogs", "logs"});
    EXPECT_EQ(result.out, "Device 1\nDevice 2\n");
    EXPECT_EQ(result.status, 0);
    struct stat info;
    EXPECT_EQ(stat((dir.path() + "/logs/device2").c_str(), &info), 0);
    std::vector<std::string> sent;
    for (const Ioctl& request : driver.Ioctls()) {
        std::string path;
        for (std::size_t i = 24; request.input[i] != 0 || request.input[i + 1] != 0; i += 2) {
            path.push_back(static_cast<char>(request.input[i]));
        }
        sent.push_back(path);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{dir.path() + "/logs/device1", dir.path() + "/logs/device2"}));

    // Existing folders are reused; with one card selected there is none.
    result = RunQvtctl(setup, {"getlogs", "logs"});
    EXPECT_EQ(result.out, "Device 1\nDevice 2\n");
    result = RunQvtctl(setup, {"getlogs", "./logs/", "-d", "2"});
    EXPECT_EQ(result.out, "Device 2\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(driver.Ioctls().size(), 5u);
    EXPECT_EQ(driver.Ioctls().back().path, "card2" + SUFFIX);
}

// The command-line library's own texts: nothing of them reaches a card.
TEST(LibraryTexts, StreamsStatusesAndNoCardContact) {
    ScratchDir dir;
    FakeDriver driver(dir.path() + "/driver.sock");
    Serve(driver, ONE);
    const std::string briefTail = "For complete USAGE and HELP type: \n   qvtctl --help\n\n";
    struct Row {
        std::vector<std::string> args;
        std::string errorLine;  // empty: not a parse error
    };
    const Row parseErrors[] = {
        {{}, "PARSE ERROR:  \n             Required argument missing: command\n"},
        {{"GETINFO"},
         "PARSE ERROR: Argument: (--command)\n             Value 'GETINFO' does not meet constraint: "
         "getinfo|getmac|gettemp|setip|getip|getlogs|getnumcards|setlog|terminal|getload\n"},
        {{"-z", "getinfo"}, "PARSE ERROR: Argument: (--command)\n             Value '-z' does not meet constraint: "},
        {{"badword", "--help"}, "PARSE ERROR: Argument: (--command)\n             Value 'badword' does not"},
        {{"-d", "x", "getinfo"},
         "PARSE ERROR: Argument: -d (--device)\n             Couldn't read argument value from string 'x'\n"},
        {{"getinfo", "-d"}, "PARSE ERROR: Argument: -d (--device)\n             Missing a value for this argument!\n"},
        {{"-d", "1", "-d", "2", "getinfo"}, "PARSE ERROR: Argument: -d (--device)\n             Argument already set!\n"},
        {{"-s", "1 2", "setlog"},
         "PARSE ERROR: Argument: -s (--kav)\n             More than one valid value parsed from string '1 2'\n"},
    };
    for (const Row& row : parseErrors) {
        const RunResult result = RunAgainst(driver.socketPath(), row.args);
        const std::string label = ::testing::PrintToString(row.args);
        EXPECT_EQ(result.out, "") << label;
        EXPECT_EQ(result.err.rfind(row.errorLine, 0), 0u) << label << result.err;
        EXPECT_NE(result.err.find("\nBrief USAGE: \n   qvtctl  [-y] [-r] [-e] [-x] [-p] [-l] [-s <level>]"),
                  std::string::npos)
            << label;
        ASSERT_GE(result.err.size(), briefTail.size());
        EXPECT_EQ(result.err.substr(result.err.size() - briefTail.size()), briefTail) << label;
        EXPECT_EQ(result.status, 1) << label;
    }

    RunResult result = RunAgainst(driver.socketPath(), {"--version", "getinfo"});
    EXPECT_EQ(result.out, "\nqvtctl  version: 1.2\n\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);

    result = RunAgainst(driver.socketPath(), {"--help", "badword"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("\nUSAGE: \n\n   qvtctl  [-y] [-r] [-e] [-x] [-p] [-l] [-s <level>]", 0), 0u);
    const std::string ending = "\n\n   Command line tool to interact with the QVT550\n\n";
    ASSERT_GE(result.out.size(), ending.size());
    EXPECT_EQ(result.out.substr(result.out.size() - ending.size()), ending);
    std::size_t at = 0;
    for (const char* entry :
         {"   -y,  --system\n     System level diagnostics\n", "   -r,  --raw\n     Raw NV12 capture filter\n",
          "   -e,  --encode\n     H.264 capture filter\n", "   -x,  --debug\n     Protocol level debugging\n",
          "   -p,  --pipeline\n     Save pipeline dot file\n", "   -l,  --longterm\n     Long term logging\n",
          "   -s <level>,  --kav <level>\n     KAV logging level\n",
          "   -n <string>,  --net <string>\n     Network packet capture filter\n",
          "   -g <string>,  --gstreamer <string>\n     Gstreamer filter\n",
          "   -d <index>,  --device <index>\n     Device number, use 0 for all devices\n",
          "   --,  --ignore_rest\n     Ignores the rest of the labeled arguments following this flag.\n",
          "   --version\n     Displays version information and exits.\n",
          "   -h,  --help\n     Displays usage information and exits.\n",
          "   <getinfo|getmac|gettemp|setip|getip|getlogs|getnumcards|setlog|terminal\n      |getload>\n"
          "     (required)  Operation to perform on the QVT550\n",
          "   <string>  (accepted multiple times)\n     Operation specific set of arguments\n"}) {
        const std::size_t found = result.out.find(entry, at);
        EXPECT_NE(found, std::string::npos) << entry;
        if (found != std::string::npos) at = found;
    }

    EXPECT_TRUE(driver.WaitUntilAllClosed());
    EXPECT_TRUE(driver.Events().empty()) << "the library's texts must not look for cards";
}

}  // namespace
}  // namespace conformance
