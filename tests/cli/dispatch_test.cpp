// Card selection and the card walk: which cards a command reaches, the
// headers, the selection messages and the exit status.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "api/card_api.h"
#include "tests/support/qvt_test.h"

namespace {

using qvttest::Cards;
using qvttest::Result;

// Cards told apart by their load; getload is the cheapest visible result.
std::string Card(int load, const std::string& faults = "") {
    std::string card = "{\"load\":" + std::to_string(load);
    if (!faults.empty()) card += ",\"faults\":[" + faults + "]";
    return card + "}";
}

const char LOAD_FAILS[] = R"({"operation":"CardGetLoad","status":3758096385})";
const char IP_READ_FAILS[] = R"({"operation":"CardGetIpConfiguration","lastError":31})";

std::string Load(int load) { return "   Device load: " + std::to_string(load) + "%\n"; }

struct Selection {
    const char* name;
    std::vector<std::string> cards;  // empty: no driver at all
    std::vector<std::string> args;
    std::string out;
    int status;
};

// Failures name the case, not its bytes.
void PrintTo(const Selection& c, std::ostream* os) { *os << c.name; }

class SelectionTest : public ::testing::TestWithParam<Selection> {};

TEST_P(SelectionTest, ReachesTheSelectedCards) {
    const Selection& c = GetParam();
    Result r;
    if (c.cards.empty()) {
        r = qvttest::Run(c.args);
    } else {
        qvttest::VirtualDriver driver(Cards(c.cards));
        r = driver.Run(c.args);
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

const std::vector<std::string> TWO = {Card(11), Card(22)};
const std::vector<std::string> THREE = {Card(11), Card(22), Card(33)};

INSTANTIATE_TEST_SUITE_P(
    Dispatch, SelectionTest,
    ::testing::Values(
        // getnumcards answers from the count alone; the count is the status.
        Selection{"CountWithoutDriver", {}, {"getnumcards"}, "Found 0 card(s) in the system\n", 0},
        Selection{"CountWithoutDriverIgnoresIndex", {}, {"getnumcards", "-d", "3"},
                  "Found 0 card(s) in the system\n", 0},
        Selection{"CountOne", {Card(1)}, {"getnumcards"}, "Found 1 card(s) in the system\n", 1},
        Selection{"CountThreeIgnoresIndex", THREE, {"getnumcards", "-d", "7"},
                  "Found 3 card(s) in the system\n", 3},
        Selection{"CountIgnoresNegativeIndexAndArgs", THREE, {"getnumcards", "-d", "-1", "x"},
                  "Found 3 card(s) in the system\n", 3},
        // Without cards the index is not looked at.
        Selection{"NoCards", {}, {"getinfo", "-d", "5"}, "No cards found\n", 253},
        Selection{"NoCardsTerminal", {}, {"terminal"}, "No cards found\n", 253},
        Selection{"IndexAboveCount", TWO, {"getload", "-d", "3"}, "Device with index 3 not found\n",
                  253},
        Selection{"IndexNegative", TWO, {"getload", "-d", "-1"}, "Device with index -1 not found\n",
                  253},
        Selection{"TerminalIndexAboveCount", TWO, {"terminal", "-d", "3"},
                  "Device with index 3 not found\n", 253},
        Selection{"IndexEqualToCount", TWO, {"getload", "-d", "2"}, "Device 2\n" + Load(22), 0},
        Selection{"IndexOne", THREE, {"-d", "1", "getload"}, "Device 1\n" + Load(11), 0},
        Selection{"AllCards", THREE, {"getload"},
                  "Device 1\n" + Load(11) + "Device 2\n" + Load(22) + "Device 3\n" + Load(33), 0},
        Selection{"AllCardsWithIndexZero", TWO, {"getload", "-d", "0"},
                  "Device 1\n" + Load(11) + "Device 2\n" + Load(22), 0},
        Selection{"TerminalNeedsAnIndex", TWO, {"terminal"},
                  "Specify which device to open a terminal on using -d argument\n", 255},
        // A failed operation does not stop the walk.
        Selection{"FailureOnCard2",
                  {Card(11), Card(22, LOAD_FAILS), Card(33)},
                  {"getload"},
                  "Device 1\n" + Load(11) + "Device 2\nFailed to get load!\n" + "Device 3\n" +
                      Load(33),
                  254},
        Selection{"FailureOnTheOnlySelectedCard",
                  {Card(11), Card(22, LOAD_FAILS), Card(33)},
                  {"getload", "-d", "2"},
                  "Device 2\nFailed to get load!\n",
                  254},
        Selection{"FailureOnAnUnselectedCard",
                  {Card(11), Card(22, LOAD_FAILS), Card(33)},
                  {"getload", "-d", "3"},
                  "Device 3\n" + Load(33),
                  0},
        // A stopped run ends at once, even after an earlier failure.
        Selection{"StoppedAtFirstCard", THREE, {"setip", "eth0"},
                  "Device 1\n"
                  "Not enough arguments to setip!\n"
                  "example usages:\n"
                  "   qvtctl setip eth0 ip netmask [gateway] [primarydns] [alternatedns]\n"
                  "   qvtctl setip eth1 dhcp\n",
                  255},
        Selection{"FailureThenStopped",
                  {Card(11, IP_READ_FAILS), Card(22), Card(33)},
                  {"setip", "eth9", "dhcp"},
                  "Device 1\n"
                  "Failed to get current IP address configuration!\n"
                  "Device 2\n"
                  "Invalid port, should be either eth0 or eth1!\n",
                  255}),
    [](const ::testing::TestParamInfo<Selection>& info) { return info.param.name; });

// An empty scenario is a driver that serves no card.
TEST(Dispatch, DriverWithoutCards) {
    qvttest::VirtualDriver driver(R"({"cards":[]})");
    const Result r = driver.Run({"getload"});
    EXPECT_EQ(r.out, "No cards found\n");
    EXPECT_EQ(r.status, 253);
    const Result count = driver.Run({"getnumcards"});
    EXPECT_EQ(count.out, "Found 0 card(s) in the system\n");
    EXPECT_EQ(count.status, 0);
}

// A card whose interface does not open takes no number: the next one is card 1.
TEST(Dispatch, UnopenedCardTakesNoNumber) {
    qvttest::VirtualDriver driver(Cards({R"({"load":11,"openError":5})", Card(22)}));
    const Result r = driver.Run({"getload"});
    EXPECT_EQ(r.out, "Device 1\n" + Load(22));
    EXPECT_EQ(r.status, 0);
}

// Only the selected card is asked anything.
TEST(Dispatch, IndexSelectsOneCardsRequests) {
    qvttest::VirtualDriver driver(Cards(THREE));
    ASSERT_EQ(driver.Run({"getload", "-d", "2"}).status, 0);
    const auto requests = driver.server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].card, 1u);
    EXPECT_EQ(requests[0].code, CARD_IOCTL_GET_LOAD);
}

}  // namespace
