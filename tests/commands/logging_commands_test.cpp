// getlogs and setlog: folders, the files the card stores, the logging
// requests and their refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/card_api.h"
#include "tests/support/qvt_test.h"

namespace {

namespace fs = std::filesystem;
using qvttest::Cards;
using qvttest::Result;

// --- getlogs -------------------------------------------------------------------------

const char CARD_A[] = R"({"logFiles":{"system.log":"card A booted\n","kav.log":"A kav\n"}})";
const char CARD_B[] = R"({"logFiles":{"system.log":"card B booted\n"}})";

// The full path as the host resolves it (the temp folder may sit behind a
// symbolic link; the current directory never does).
std::string Real(const std::string& path) { return fs::canonical(path).string(); }

std::string RequestedFolder(const qvtsim::RecordedRequest& request) {
    return qvttest::PacketWideText(request, 24, CARD_FOLDER_PATH_UNITS);
}

class GetLogsTest : public ::testing::Test {
  protected:
    qvttest::TempDir cwd;
    std::string base = Real(cwd.path());
    qvttest::RunOptions inCwd{cwd.path(), std::nullopt};
};

TEST_F(GetLogsTest, NoFolderStopsBeforeAnyRequest) {
    qvttest::VirtualDriver driver(Cards({CARD_A, CARD_B}));
    const Result r = driver.Run({"getlogs"}, inCwd);
    EXPECT_EQ(r.out,
              "Device 1\n"
              "Not enough arguments to getlogs!\n"
              "example usages:\n"
              "   qvtctl getlogs c:\\directory\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(driver.server().Requests().empty());
}

TEST_F(GetLogsTest, OneCardUsesTheFolderAsGiven) {
    fs::create_directory(cwd.Child("logs"));
    qvttest::VirtualDriver driver(Cards({CARD_A}));
    const Result r = driver.Run({"getlogs", "logs", "ignored"}, inCwd);
    EXPECT_EQ(r.out, "Device 1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const auto sent = driver.Requests(CARD_IOCTL_GET_LOG_FILES);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(RequestedFolder(sent[0]), base + "/logs");
    EXPECT_EQ(qvttest::ReadFile(cwd.Child("logs/system.log")), "card A booted\n");
    EXPECT_EQ(qvttest::ReadFile(cwd.Child("logs/kav.log")), "A kav\n");
    EXPECT_FALSE(fs::exists(cwd.Child("logs/device1")));
}

TEST_F(GetLogsTest, AbsoluteWindowsStyleFolder) {
    fs::create_directories(cwd.Child("a/b"));
    qvttest::VirtualDriver driver(Cards({CARD_A}));
    const Result r = driver.Run({"getlogs", base + "\\a\\.\\x\\..\\b"});
    EXPECT_EQ(r.status, 0);
    const auto sent = driver.Requests(CARD_IOCTL_GET_LOG_FILES);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(RequestedFolder(sent[0]), base + "/a/b");
    EXPECT_EQ(qvttest::ReadFile(cwd.Child("a/b/system.log")), "card A booted\n");
}

// Without sub-folders nothing is created: a missing folder is the card's
// failure, and the run goes on.
TEST_F(GetLogsTest, MissingFolderWithoutSubFoldersFailsTheCard) {
    qvttest::VirtualDriver driver(Cards({CARD_A}));
    const Result r = driver.Run({"getlogs", "nowhere"}, inCwd);
    EXPECT_EQ(r.out, "Device 1\nFailed to get logs files!\n");
    EXPECT_EQ(r.status, 254);
    EXPECT_FALSE(fs::exists(cwd.Child("nowhere")));
}

TEST_F(GetLogsTest, AllOfSeveralCardsGetSubFolders) {
    fs::create_directory(cwd.Child("logs"));
    fs::create_directory(cwd.Child("logs/device2"));  // reused as it is
    qvttest::VirtualDriver driver(Cards({CARD_A, CARD_B}));
    const Result r = driver.Run({"getlogs", "logs"}, inCwd);
    EXPECT_EQ(r.out, "Device 1\nDevice 2\n");
    EXPECT_EQ(r.status, 0);
    const auto sent = driver.Requests(CARD_IOCTL_GET_LOG_FILES);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].card, 0u);
    EXPECT_EQ(RequestedFolder(sent[0]), base + "/logs/device1");
    EXPECT_EQ(sent[1].card, 1u);
    EXPECT_EQ(RequestedFolder(sent[1]), base + "/logs/device2");
    EXPECT_EQ(qvttest::ReadFile(cwd.Child("logs/device1/system.log")), "card A booted\n");
    EXPECT_EQ(qvttest::ReadFile(cwd.Child("logs/device2/system.log")), "card B booted\n");
    EXPECT_FALSE(fs::exists(cwd.Child("logs/system.log")));
}

TEST_F(GetLogsTest, SubFolderNeedsItsParent) {
    qvttest::VirtualDriver driver(Cards({CARD_A, CARD_B}));
    const Result r = driver.Run({"getlogs", "logs"}, inCwd);
    EXPECT_EQ(r.out, "Device 1\nFailed to create folder " + base + "/logs/device1!\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(driver.server().Requests().empty());
}

TEST_F(GetLogsTest, SelectedCardOfSeveralGetsNoSubFolder) {
    fs::create_directory(cwd.Child("logs"));
    qvttest::VirtualDriver driver(Cards({CARD_A, CARD_B}));
    const Result r = driver.Run({"getlogs", "-d", "2", "logs"}, inCwd);
    EXPECT_EQ(r.out, "Device 2\n");
    EXPECT_EQ(r.status, 0);
    const auto sent = driver.Requests(CARD_IOCTL_GET_LOG_FILES);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].card, 1u);
    EXPECT_EQ(RequestedFolder(sent[0]), base + "/logs");
    EXPECT_EQ(qvttest::ReadFile(cwd.Child("logs/system.log")), "card B booted\n");
    EXPECT_FALSE(fs::exists(cwd.Child("logs/device2")));
}

TEST_F(GetLogsTest, CardFailureGoesOnWithTheNextCard) {
    fs::create_directory(cwd.Child("logs"));
    qvttest::VirtualDriver driver(Cards(
        {R"({"faults":[{"operation":"CardGetLogFiles","status":3758096385}]})", CARD_B}));
    const Result r = driver.Run({"getlogs", "logs"}, inCwd);
    EXPECT_EQ(r.out, "Device 1\nFailed to get logs files!\nDevice 2\n");
    EXPECT_EQ(r.status, 254);
    EXPECT_TRUE(fs::is_directory(cwd.Child("logs/device1")));
    EXPECT_EQ(qvttest::ReadFile(cwd.Child("logs/device2/system.log")), "card B booted\n");
}

// A full path holds at most 259 characters; a longer one is refused before
// anything is created or sent, naming the folder text as given.
TEST_F(GetLogsTest, LongestFullPathIsSent) {
    const std::string folder = base + "/" + std::string(259 - base.size() - 1, 'f');
    ASSERT_EQ(folder.size(), 259u);
    fs::create_directory(folder);
    qvttest::VirtualDriver driver(Cards({CARD_A}));
    const Result r = driver.Run({"getlogs", folder});
    EXPECT_EQ(r.out, "Device 1\n");
    EXPECT_EQ(r.status, 0);
    const auto sent = driver.Requests(CARD_IOCTL_GET_LOG_FILES);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(RequestedFolder(sent[0]), folder);
}

TEST_F(GetLogsTest, FullPathTooLong) {
    const std::string text = std::string(260 - base.size() - 1, 'f');
    qvttest::VirtualDriver driver(Cards({CARD_A}));
    const Result r = driver.Run({"getlogs", text}, inCwd);
    EXPECT_EQ(r.out, "Device 1\nFailed to get full path name for " + text + "!\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(driver.server().Requests().empty());
}

TEST_F(GetLogsTest, SubFolderPathTooLongNamesTheSuffixedText) {
    const std::string text = std::string(251 - base.size(), 'f');  // 260 with "/device1"
    fs::create_directory(cwd.Child(text));
    qvttest::VirtualDriver driver(Cards({CARD_A, CARD_B}));
    const Result r = driver.Run({"getlogs", text}, inCwd);
    EXPECT_EQ(r.out, "Device 1\nFailed to get full path name for " + text + "\\device1!\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(fs::exists(cwd.Child(text + "/device1")));
}

TEST_F(GetLogsTest, EmptyFolderTextDoesNotResolve) {
    qvttest::VirtualDriver driver(Cards({CARD_A}));
    const Result r = driver.Run({"getlogs", ""}, inCwd);
    EXPECT_EQ(r.out, "Device 1\nFailed to get full path name for !\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(driver.server().Requests().empty());
}

// A folder name that is no text in the host's character set cannot be named
// to the card.
TEST_F(GetLogsTest, FolderThatIsNoText) {
    fs::create_directory(cwd.Child("logs"));
    qvttest::VirtualDriver driver(Cards({CARD_A, CARD_B}));
    const Result r = driver.Run({"getlogs", "logs\\\xff"}, inCwd);
    EXPECT_EQ(r.out, "Device 1\nFailed to get full path name for logs\\\xff\\device1!\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(fs::exists(cwd.Child("logs/\xff")));
    EXPECT_TRUE(driver.server().Requests().empty());
}

TEST_F(GetLogsTest, NonAsciiFolder) {
    fs::create_directory(cwd.Child("Protokolle-ü"));
    qvttest::VirtualDriver driver(Cards({CARD_A}));
    const Result r = driver.Run({"getlogs", "Protokolle-ü"}, inCwd);
    EXPECT_EQ(r.status, 0);
    const auto sent = driver.Requests(CARD_IOCTL_GET_LOG_FILES);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(RequestedFolder(sent[0]), base + "/Protokolle-ü");
    EXPECT_EQ(qvttest::ReadFile(cwd.Child("Protokolle-ü/system.log")), "card A booted\n");
}

// --- setlog --------------------------------------------------------------------------

const char NO_METHOD[] =
    "No logging method specified! Use either: none, file, print, all\n"
    "example usages:\n"
    "   qvtctl setlog file -s 3 -g 4   (log to file and set kav logging level 3, gstreamer level 4)";

struct Sent {
    std::uint32_t flags;
    std::uint32_t method;
    std::string gstreamer;
    std::string net;
    std::int32_t kav;
};

struct SetLogCase {
    const char* name;
    std::vector<std::string> args;  // behind "setlog"
    std::string out;                // behind the header
    int status;
    std::optional<Sent> sent;       // none: nothing is sent
};

// Failures name the case, not its bytes.
void PrintTo(const SetLogCase& c, std::ostream* os) { *os << c.name; }

class SetLogTest : public ::testing::TestWithParam<SetLogCase> {};

TEST_P(SetLogTest, SendsTheLoggingRequest) {
    const SetLogCase& c = GetParam();
    qvttest::VirtualDriver driver(Cards({"{}"}));
    std::vector<std::string> args = {"setlog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = driver.Run(args);
    EXPECT_EQ(r.out, "Device 1\n" + c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    const auto sent = driver.Requests(CARD_IOCTL_SET_LOGGING);
    if (!c.sent) {
        EXPECT_TRUE(driver.server().Requests().empty());
        return;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(qvttest::PacketWord(sent[0], 24), c.sent->flags);
    EXPECT_EQ(qvttest::PacketWord(sent[0], 28), c.sent->method);
    EXPECT_EQ(qvttest::PacketText(sent[0], 32, 128), c.sent->gstreamer);
    EXPECT_EQ(qvttest::PacketText(sent[0], 160, 128), c.sent->net);
    EXPECT_EQ(qvttest::PacketInt(sent[0], 288), c.sent->kav);
}

const std::string FILTER_127(127, 'g');
const std::string FILTER_128(128, 'g');

INSTANTIATE_TEST_SUITE_P(
    LoggingCommands, SetLogTest,
    ::testing::Values(
        SetLogCase{"NoMethod", {}, NO_METHOD, 255, std::nullopt},
        SetLogCase{"TwoMethods", {"file", "print"}, NO_METHOD, 255, std::nullopt},
        SetLogCase{"MethodIsCaseSensitive", {"FILE"}, "Unrecognised logging method: FILE\n", 255,
                   std::nullopt},
        SetLogCase{"MethodTextIsNotAFormat", {"%s%n"}, "Unrecognised logging method: %s%n\n", 255,
                   std::nullopt},
        SetLogCase{"None", {"none"}, "Disabling all logging\n", 0, Sent{0, 0, "", "", 0}},
        SetLogCase{"FileWithoutOptions", {"file"}, "Disabling all logging\n", 0,
                   Sent{0, 1, "", "", 0}},
        SetLogCase{"NoneWithLevel", {"none", "-s", "3"},
                   "Enabling kav logging level: 3\nDisabling all logging\n", 0,
                   Sent{0x4, 0, "", "", 3}},
        SetLogCase{"FixedLineOrder", {"all", "-y", "-l"},
                   "Enabling long term logging\nEnabling System diagnostic logging\n", 0,
                   Sent{0x180, 3, "", "", 0}},
        SetLogCase{"NegativeLevel", {"print", "-s", "-2"}, "Enabling kav logging level: -2\n", 0,
                   Sent{0x4, 2, "", "", -2}},
        SetLogCase{"Everything",
                   {"-y", "-r", "-e", "-x", "-p", "-l", "-s", "7", "-n", "udp port 5004", "-g",
                    "GST_%s:5", "file"},
                   "Enabling gstreamer logging with filter: GST_%s:5\n"
                   "Enabling packet capture with filter: udp port 5004\n"
                   "Enabling kav logging level: 7\n"
                   "Enabling long term logging\n"
                   "Enabling pipeline logging\n"
                   "Enabling protocol debugging\n"
                   "Enabling H.264 capture filter\n"
                   "Enabling NV12 capture filter\n"
                   "Enabling System diagnostic logging\n",
                   0, Sent{0x1FF, 1, "GST_%s:5", "udp port 5004", 7}},
        // A filter fills at most 127 characters of its field; a longer one is
        // refused before anything is sent.
        SetLogCase{"LongestFilters", {"all", "-g", FILTER_127, "-n", FILTER_127},
                   "Enabling gstreamer logging with filter: " + FILTER_127 +
                       "\nEnabling packet capture with filter: " + FILTER_127 + "\n",
                   0, Sent{0x3, 3, FILTER_127, FILTER_127, 0}},
        SetLogCase{"GstreamerFilterTooLong", {"file", "-g", FILTER_128, "-s", "1"},
                   "Gstreamer filter is longer than 127 characters!\n", 255, std::nullopt},
        SetLogCase{"PacketFilterTooLong", {"file", "-n", FILTER_128},
                   "Network packet capture filter is longer than 127 characters!\n", 255,
                   std::nullopt},
        SetLogCase{"BothFiltersTooLong", {"none", "-g", FILTER_128, "-n", FILTER_128},
                   "Gstreamer filter is longer than 127 characters!\n"
                   "Network packet capture filter is longer than 127 characters!\n",
                   255, std::nullopt},
        SetLogCase{"MethodCheckedBeforeFilters", {"FILE", "-g", FILTER_128},
                   "Unrecognised logging method: FILE\n", 255, std::nullopt}),
    [](const ::testing::TestParamInfo<SetLogCase>& info) { return info.param.name; });

TEST(LoggingCommands, SetLogOnEveryCard) {
    qvttest::VirtualDriver driver(Cards(
        {"{}", R"({"faults":[{"operation":"CardSetLogging","lastError":1450}]})", "{}"}));
    const Result r = driver.Run({"setlog", "file", "-p"});
    EXPECT_EQ(r.out,
              "Device 1\nEnabling pipeline logging\n"
              "Device 2\nEnabling pipeline logging\nFailed to Enable Debug Logging!\n"
              "Device 3\nEnabling pipeline logging\n");
    EXPECT_EQ(r.status, 254);
    const auto sent = driver.Requests(CARD_IOCTL_SET_LOGGING);
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].card, i);
        EXPECT_EQ(qvttest::PacketWord(sent[i], 24), 0x8u);
        EXPECT_EQ(qvttest::PacketWord(sent[i], 28), 1u);
    }
}

// What a successful request leaves on the card.
TEST(LoggingCommands, SetLogChangesTheCardsLogging) {
    qvttest::VirtualDriver driver(Cards({"{}"}));
    ASSERT_EQ(driver.Run({"setlog", "print", "-g", "*:3", "-s", "-5"}).status, 0);
    const std::string state = driver.server().CardStateJson(0);
    EXPECT_NE(state.find("\"gstreamerFilter\": \"*:3\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"kavLevel\": -5"), std::string::npos) << state;
}

}  // namespace
