// A driver that takes a request and never answers. The stand-in counts a
// reply that does not come within its timeout as a broken connection, so the
// command shows its failure line as for any failed call, and the next card is
// served. Run in-process against the real stand-in, because only a test can
// shorten the 10-second timeout.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "api/card_discovery.h"
#include "commands/commands.h"
#include "platform/linux/device_io_testing.h"
#include "tests/support/qvt_test.h"

namespace {

struct Case {
    const char* name;
    const char* operation;  // the one that is never answered
    std::function<CommandOutcome(CardOsHandle, int)> command;
    std::string out;  // what card 2 prints
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

LoggingOptions Pipeline() {
    LoggingOptions options;
    options.pipeline = true;
    return options;
}

const char FOLDER[] = "/";  // resolves, and is never written: the request gets no answer

const Case CASES[] = {
    {"getinfo", "CardGetDeviceInfo", GetInfoCommand, "Failed to get device info for device 2!\n"},
    {"getmac", "CardGetMacAddresses", [](CardOsHandle h, int) { return GetMacCommand(h); },
     "Failed to get MAC addresses!\n"},
    {"gettemp", "CardGetTemperatures", [](CardOsHandle h, int) { return GetTempCommand(h); },
     "Failed to get temperature!\n"},
    {"getload", "CardGetLoad", [](CardOsHandle h, int) { return GetLoadCommand(h); },
     "Failed to get load!\n"},
    {"getip", "CardGetIpConfiguration", [](CardOsHandle h, int) { return GetIpCommand(h); },
     "Failed to get current IP address configuration!\n"},
    {"setipRead", "CardGetIpConfiguration",
     [](CardOsHandle h, int) { return SetIpCommand(h, "card", {"eth0", "10.1.2.3", "255.0.0.0"}, "qvtctl"); },
     "Failed to get current IP address configuration!\n"},
    {"setipWrite", "CardSetIpConfiguration",
     [](CardOsHandle h, int) { return SetIpCommand(h, "card", {"eth0", "10.1.2.3", "255.0.0.0"}, "qvtctl"); },
     "Failed to set IP address configuration!\n"},
    {"getlogs", "CardGetLogFiles",
     [](CardOsHandle h, int n) { return GetLogsCommand(h, n, {FOLDER}, "qvtctl", false); },
     "Failed to get logs files!\n"},
    {"setlog", "CardSetLogging",
     [](CardOsHandle h, int) { return SetLogCommand(h, {"file"}, "qvtctl", Pipeline()); },
     "Enabling pipeline logging\nFailed to Enable Debug Logging!\n"},
};

class NoReplyTest : public ::testing::TestWithParam<Case> {};

TEST_P(NoReplyTest, FailureLineAfterTheTimeoutAndTheNextCardServed) {
    const Case& c = GetParam();
    qvttest::VirtualDriver driver(qvttest::Cards(
        {"{}", std::string(R"({"faults":[{"operation":")") + c.operation + R"(","noReply":true}]})",
         "{}"}));
    ASSERT_EQ(::setenv("QVT550_DRIVER_SOCKET", driver.socketPath().c_str(), 1), 0);
    SetDeviceReplyTimeoutForTesting(200);
    CardList cards;
    DiscoverCards(cards);
    ASSERT_EQ(cards.size(), 3u);

    ::testing::internal::CaptureStdout();
    const CommandOutcome second = c.command(*cards[1], 2);
    const CommandOutcome third = c.command(*cards[2], 3);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(second, CommandOutcome::OperationFailed);
    EXPECT_EQ(third, CommandOutcome::Done);
    EXPECT_EQ(out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(out.find("Failed", c.out.size()), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, NoReplyTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
