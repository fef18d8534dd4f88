// Every per-card command against every way a driver call can fail, end to
// end: the real qvtctl, three virtual cards, the fault on card 2 only. Card 2
// shows its failure line, cards 1 and 3 are handled exactly as on a healthy
// host, and the run ends with -2 (254 as the shell sees it).

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "api/card_api.h"
#include "sim/scenario.h"
#include "tests/support/qvt_test.h"

namespace {

using qvttest::Cards;
using qvttest::Result;

struct Command {
    const char* name;
    std::vector<std::string> args;  // "@" is replaced by a fresh log folder
    const char* operation;          // the one that fails
    std::string before;             // what card 2 prints before that operation
    std::string line;               // its failure line
};

const Command COMMANDS[] = {
    {"getinfo", {"getinfo"}, "CardGetDeviceInfo", "", "Failed to get device info for device 2!\n"},
    {"getmac", {"getmac"}, "CardGetMacAddresses", "", "Failed to get MAC addresses!\n"},
    {"gettemp", {"gettemp"}, "CardGetTemperatures", "", "Failed to get temperature!\n"},
    {"getload", {"getload"}, "CardGetLoad", "", "Failed to get load!\n"},
    {"getip", {"getip"}, "CardGetIpConfiguration", "",
     "Failed to get current IP address configuration!\n"},
    {"setipRead", {"setip", "eth0", "10.1.2.3", "255.255.0.0"}, "CardGetIpConfiguration", "",
     "Failed to get current IP address configuration!\n"},
    {"setipWrite", {"setip", "eth0", "10.1.2.3", "255.255.0.0"}, "CardSetIpConfiguration", "",
     "Failed to set IP address configuration!\n"},
    {"getlogs", {"getlogs", "@"}, "CardGetLogFiles", "", "Failed to get logs files!\n"},
    {"setlog", {"setlog", "file", "-p", "-g", "GST_*:4"}, "CardSetLogging",
     "Enabling gstreamer logging with filter: GST_*:4\nEnabling pipeline logging\n",
     "Failed to Enable Debug Logging!\n"},
};

struct Fault {
    const char* name;
    const char* effect;  // the fault object's key and value
};

// With last error 0 the response status decides; the virtual driver writes
// no response then, and a response nobody wrote reads as a failure.
const Fault FAULTS[] = {
    {"FailedWithoutError", R"("lastError":0)"},
    {"IoPending", R"("lastError":997)"},
    {"NoAccess", R"("lastError":998)"},
    {"NoResources", R"("lastError":1450)"},
    {"GeneralFailure", R"("lastError":31)"},
    {"NoBytes", R"("bytesReturned":0)"},
    {"OneByteShort", R"("bytesReturned":599)"},
    {"OneByteOver", R"("bytesReturned":601)"},
    {"DriverStatus", R"("status":3758096385)"},
    {"Disconnect", R"("disconnect":true)"},
};

struct Case {
    Command command;
    Fault fault;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.command.name << "/" << c.fault.name; }

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const Command& command : COMMANDS) {
        for (const Fault& fault : FAULTS) cases.push_back({command, fault});
    }
    return cases;
}

std::string Card2(const Command& command, const std::string& effect) {
    return std::string(R"({"faults":[{"operation":")") + command.operation + "\"," + effect + "}]}";
}

// One run of the command on three cards; `card2` is card 2's object.
struct ThreeCardRun {
    qvttest::TempDir dir;
    Result result;
    std::vector<std::vector<std::uint32_t>> codes = std::vector<std::vector<std::uint32_t>>(3);

    ThreeCardRun(const Command& command, const std::string& card2) {
        std::vector<std::string> args = command.args;
        for (std::string& arg : args) {
            if (arg != "@") continue;
            arg = dir.Child("logs");
            std::filesystem::create_directory(arg);
        }
        qvttest::VirtualDriver driver(Cards({"{}", card2, "{}"}));
        result = driver.Run(args);
        for (const qvtsim::RecordedRequest& request : driver.server().Requests()) {
            codes.at(request.card).push_back(request.code);
        }
    }
};

// Card 2's part of the output: from its header to card 3's.
std::string Section(const std::string& out, int card) {
    const std::string header = "Device " + std::to_string(card) + "\n";
    const std::string next = "Device " + std::to_string(card + 1) + "\n";
    const std::size_t from = out.find(header);
    if (from == std::string::npos) return "<no header " + header + ">";
    const std::size_t to = out.find(next, from);
    return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

class CommandFaultTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandFaultTest, FailureLineAndTheOtherCardsHandled) {
    const Case& c = GetParam();
    const ThreeCardRun healthy(c.command, "{}");
    const ThreeCardRun faulty(c.command, Card2(c.command, c.fault.effect));

    ASSERT_EQ(healthy.result.status, 0) << healthy.result.out;
    EXPECT_EQ(Section(faulty.result.out, 1), Section(healthy.result.out, 1));
    EXPECT_EQ(Section(faulty.result.out, 2), "Device 2\n" + c.command.before + c.command.line);
    EXPECT_EQ(Section(faulty.result.out, 3), Section(healthy.result.out, 3));
    EXPECT_EQ(faulty.result.err, "");
    EXPECT_EQ(faulty.result.status, 254);
    // Cards 1 and 3 get every request of a healthy run; card 2 gets none
    // after the one that failed, so a failed read is never followed by a write.
    EXPECT_EQ(faulty.codes[0], healthy.codes[0]);
    EXPECT_EQ(faulty.codes[2], healthy.codes[2]);
    ASSERT_FALSE(faulty.codes[1].empty());
    const std::vector<std::uint32_t> upToFailure(
        healthy.codes[1].begin(),
        healthy.codes[1].begin() + static_cast<std::ptrdiff_t>(faulty.codes[1].size()));
    EXPECT_EQ(faulty.codes[1], upToFailure);
    EXPECT_EQ(std::string(qvtsim::OperationName(faulty.codes[1].back())), c.command.operation);
}

INSTANTIATE_TEST_SUITE_P(Matrix, CommandFaultTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.command.name) + "_" +
                                    info.param.fault.name;
                         });

}  // namespace
