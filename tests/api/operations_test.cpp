// The ten card operations against qvtsim: the request packets they send, what
// they copy out, how every transport failure and driver status maps onto a
// card error code, the argument checks and the bounds of every copy.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "api/card_api.h"
#include "api/control_packet.h"
#include "platform/linux/device_io_testing.h"
#include "sim/card_shell.h"
#include "tests/api/virtual_cards.h"

namespace {

// Every variable an operation may write.
struct Outputs {
    CardInfo info;
    MacAddressPair macs;
    std::int32_t board;
    std::int32_t cpus[CARD_CPU_COUNT];
    std::uint32_t load;
    IpConfiguration ip;
    std::uint8_t terminal[CARD_TERMINAL_DATA_SIZE];
    std::uint32_t count;
};

constexpr std::uint8_t MARK = 0xA5;

// Outputs filled with a marker, the in-out words set as callers set them.
Outputs Marked() {
    Outputs out;
    std::memset(&out, MARK, sizeof(out));
    out.info.length = CARD_INFO_SIZE;
    out.count = CARD_TERMINAL_DATA_SIZE;
    return out;
}

bool Same(const Outputs& a, const Outputs& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

const char GSTREAMER_FILTER[] = "gst:5";
const char CAPTURE_FILTER[] = "port 80";
const char TERMINAL_INPUT[] = "help\r";

struct Operation {
    const char* name;  // as scenarios name it
    std::uint32_t code;
    CardError (*call)(CardOsHandle, Outputs&, const char16_t* folder);
};

const Operation OPERATIONS[] = {
    {"CardGetDeviceInfo", CARD_IOCTL_GET_DEVICE_INFO,
     [](CardOsHandle h, Outputs& o, const char16_t*) { return CardGetDeviceInfo(h, &o.info); }},
    {"CardGetMacAddresses", CARD_IOCTL_GET_MAC_ADDRESSES,
     [](CardOsHandle h, Outputs& o, const char16_t*) { return CardGetMacAddresses(h, &o.macs); }},
    {"CardGetTemperatures", CARD_IOCTL_GET_TEMPERATURES,
     [](CardOsHandle h, Outputs& o, const char16_t*) {
         return CardGetTemperatures(h, &o.board, o.cpus);
     }},
    {"CardGetLoad", CARD_IOCTL_GET_LOAD,
     [](CardOsHandle h, Outputs& o, const char16_t*) { return CardGetLoad(h, &o.load); }},
    {"CardGetIpConfiguration", CARD_IOCTL_GET_IP_CONFIGURATION,
     [](CardOsHandle h, Outputs& o, const char16_t*) { return CardGetIpConfiguration(h, &o.ip); }},
    {"CardSetIpConfiguration", CARD_IOCTL_SET_IP_CONFIGURATION,
     [](CardOsHandle h, Outputs& o, const char16_t*) { return CardSetIpConfiguration(h, &o.ip); }},
    {"CardGetLogFiles", CARD_IOCTL_GET_LOG_FILES,
     [](CardOsHandle h, Outputs&, const char16_t* folder) { return CardGetLogFiles(h, folder); }},
    {"CardSetLogging", CARD_IOCTL_SET_LOGGING,
     [](CardOsHandle h, Outputs&, const char16_t*) {
         return CardSetLogging(h, 0x105, LOG_METHOD_PRINT, GSTREAMER_FILTER, CAPTURE_FILTER, -2);
     }},
    {"CardSendTerminalInput", CARD_IOCTL_SEND_TERMINAL_INPUT,
     [](CardOsHandle h, Outputs&, const char16_t*) {
         return CardSendTerminalInput(h, TERMINAL_INPUT, sizeof(TERMINAL_INPUT) - 1);
     }},
    {"CardReadTerminalOutput", CARD_IOCTL_READ_TERMINAL_OUTPUT,
     [](CardOsHandle h, Outputs& o, const char16_t*) {
         return CardReadTerminalOutput(h, o.terminal, &o.count);
     }},
};

class ReplyTimeout {
  public:
    explicit ReplyTimeout(int milliseconds) { SetDeviceReplyTimeoutForTesting(milliseconds); }
    ~ReplyTimeout() { SetDeviceReplyTimeoutForTesting(10000); }
};

TEST(CardOperations, TransportAndStatusMatrix) {
    const struct {
        const char* fault;  // scenario fault members; empty for none
        CardError expected;
    } faults[] = {
        {"", CARD_OK},
        {"\"bytesReturned\":0", CARD_ERR_TRANSFER},
        {"\"bytesReturned\":599", CARD_ERR_TRANSFER},
        {"\"bytesReturned\":601", CARD_ERR_TRANSFER},
        // FALSE without a reason: the response decides, and one that the
        // driver never wrote reads as a failure.
        {"\"lastError\":0", CARD_ERR_FAILED},
        {"\"lastError\":997", CARD_ERR_FAILED},
        {"\"lastError\":998", CARD_ERR_TRANSFER},
        {"\"lastError\":1450", CARD_ERR_NO_RESOURCES},
        {"\"lastError\":31", CARD_ERR_FAILED},
        {"\"status\":7", 7},
        {"\"status\":20185099", CARD_ERR_TRANSFER},  // the driver's own 0x0134000B, unchanged
        {"\"disconnect\":true", CARD_ERR_FAILED},    // the stand-in reports 1167
        {"\"noReply\":true", CARD_ERR_FAILED},
    };
    const ReplyTimeout timeout(100);
    for (const Operation& op : OPERATIONS) {
        for (const auto& f : faults) {
            SCOPED_TRACE(std::string(op.name) + " " + f.fault);
            const std::string fields = f.fault[0] == '\0'
                                           ? ""
                                           : "\"faults\":[{\"operation\":\"" +
                                                 std::string(op.name) + "\"," + f.fault + "}]";
            VirtualCards cards(OneCard(fields));
            ASSERT_EQ(cards.Cards().size(), 1u);
            const std::u16string folder = Wide(cards.Folder());
            Outputs out = Marked();
            const Outputs before = out;
            EXPECT_EQ(op.call(cards.Handle(), out, folder.c_str()), f.expected);
            if (f.expected != CARD_OK) {
                EXPECT_TRUE(Same(out, before));
            }
            const auto requests = cards.Requests();
            ASSERT_EQ(requests.size(), 1u);  // exactly one device-control call, no retry
            EXPECT_EQ(requests[0].code, op.code);
        }
    }
}

TEST(CardOperations, RequestPackets) {
    VirtualCards cards(OneCard(""));
    const std::u16string folder = Wide(cards.Folder());
    Outputs out = Marked();
    for (std::size_t i = 0; i < sizeof(out.ip); ++i) {
        reinterpret_cast<std::uint8_t*>(&out.ip)[i] = static_cast<std::uint8_t>(i * 5 + 1);
    }

    for (const Operation& op : OPERATIONS) {
        SCOPED_TRACE(op.name);
        cards.Server().ClearRequests();
        Outputs scratch = out;
        EXPECT_EQ(op.call(cards.Handle(), scratch, folder.c_str()), CARD_OK);
        const auto requests = cards.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const qvtsim::RecordedRequest& r = requests[0];
        EXPECT_EQ(r.code, op.code);
        EXPECT_EQ(r.outputCapacity, 600u);
        ASSERT_EQ(r.input.size(), 600u);
        EXPECT_EQ(RequestWord(r, 0), 600u);
        EXPECT_EQ(RequestWord(r, 4), 0u);
        EXPECT_EQ(RequestWord(r, 12), 0u);
        EXPECT_EQ(RequestWord(r, 20), 100u);
        const std::uint8_t* packet = r.input.data();

        if (op.code == CARD_IOCTL_GET_DEVICE_INFO) {
            EXPECT_EQ(RequestWord(r, 24), 576u);
        } else if (op.code == CARD_IOCTL_SET_IP_CONFIGURATION) {
            EXPECT_EQ(std::memcmp(packet + 24, &out.ip, 48), 0);
        } else if (op.code == CARD_IOCTL_GET_LOG_FILES) {
            std::u16string sent(folder.size() + 1, u'x');
            std::memcpy(&sent[0], packet + 24, sent.size() * 2);
            EXPECT_EQ(sent, folder + u'\0');
        } else if (op.code == CARD_IOCTL_SET_LOGGING) {
            EXPECT_EQ(RequestWord(r, 24), 0x105u);
            EXPECT_EQ(RequestWord(r, 28), LOG_METHOD_PRINT);
            EXPECT_STREQ(reinterpret_cast<const char*>(packet + 32), GSTREAMER_FILTER);
            EXPECT_STREQ(reinterpret_cast<const char*>(packet + 160), CAPTURE_FILTER);
            EXPECT_EQ(RequestWord(r, 288), static_cast<std::uint32_t>(-2));
        } else if (op.code == CARD_IOCTL_SEND_TERMINAL_INPUT) {
            EXPECT_EQ(std::memcmp(packet + 24, TERMINAL_INPUT, 5), 0);
            EXPECT_EQ(RequestWord(r, 280), 5u);
        }
    }
}

TEST(CardOperations, ResultsCopiedOut) {
    VirtualCards cards(OneCard(
        "\"name\":\"QVT550 Test\",\"chassis\":7,\"slot\":9,\"pciBus\":130,\"pciDevice\":2,"
        "\"pciFunction\":1,\"firmwareVersion\":132113,\"registrationNumber\":81985529216486895,"
        "\"macA\":\"02:11:22:33:44:55\",\"macB\":\"02:11:22:33:44:66\","
        "\"boardTemperature\":-5250,\"cpuTemperatures\":[1,2,3,-4],\"load\":99,"
        "\"eth0\":{\"mode\":\"static\",\"address\":\"10.1.2.3\",\"netmask\":\"255.255.0.0\","
        "\"gateway\":\"10.1.0.1\",\"primaryDns\":\"10.1.0.2\",\"alternateDns\":\"10.1.0.3\"},"
        "\"eth1\":{\"mode\":\"auto\",\"address\":\"192.168.7.9\"}"));
    const CardOsHandle h = cards.Handle();

    Outputs out = Marked();
    ASSERT_EQ(CardGetDeviceInfo(h, &out.info), CARD_OK);
    EXPECT_EQ(out.info.length, 576u);
    EXPECT_EQ(out.info.chassis, 7);
    EXPECT_EQ(out.info.slot, 9);
    EXPECT_EQ(out.info.pciBus, 130);
    EXPECT_EQ(out.info.pciDevice, 2);
    EXPECT_EQ(out.info.pciFunction, 1);
    EXPECT_EQ(out.info.firmwareVersion, 0x00020411u);
    EXPECT_EQ(out.info.registrationNumberLow, 0x89ABCDEFu);
    EXPECT_EQ(out.info.registrationNumberHigh, 0x01234567u);
    EXPECT_EQ(std::u16string(out.info.name), u"QVT550 Test");

    ASSERT_EQ(CardGetMacAddresses(h, &out.macs), CARD_OK);
    const MacAddressPair macs = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55},
                                 {0x02, 0x11, 0x22, 0x33, 0x44, 0x66}};
    EXPECT_EQ(std::memcmp(&out.macs, &macs, sizeof(macs)), 0);

    ASSERT_EQ(CardGetLoad(h, &out.load), CARD_OK);
    EXPECT_EQ(out.load, 99u);

    ASSERT_EQ(CardGetIpConfiguration(h, &out.ip), CARD_OK);
    EXPECT_EQ(out.ip.ports[0].mode, IP_MODE_STATIC);
    EXPECT_EQ(out.ip.ports[0].address, 0x0A010203u);
    EXPECT_EQ(out.ip.ports[0].netmask, 0xFFFF0000u);
    EXPECT_EQ(out.ip.ports[0].gateway, 0x0A010001u);
    EXPECT_EQ(out.ip.ports[0].primaryDns, 0x0A010002u);
    EXPECT_EQ(out.ip.ports[0].alternateDns, 0x0A010003u);
    EXPECT_EQ(out.ip.ports[1].mode, IP_MODE_AUTO);
    EXPECT_EQ(out.ip.ports[1].address, 0xC0A80709u);

    // Either temperature output alone: only that one is written.
    const std::int32_t cpus[4] = {1, 2, 3, -4};
    Outputs boardOnly = Marked();
    ASSERT_EQ(CardGetTemperatures(h, &boardOnly.board, nullptr), CARD_OK);
    EXPECT_EQ(boardOnly.board, -5250);
    Outputs expected = Marked();
    expected.board = -5250;
    EXPECT_TRUE(Same(boardOnly, expected));
    Outputs cpusOnly = Marked();
    ASSERT_EQ(CardGetTemperatures(h, nullptr, cpusOnly.cpus), CARD_OK);
    expected = Marked();
    std::memcpy(expected.cpus, cpus, sizeof(cpus));
    EXPECT_TRUE(Same(cpusOnly, expected));

    // The shell's first output: its banner and prompt; the rest untouched.
    const std::string pending = std::string(qvtsim::SHELL_BANNER) + qvtsim::SHELL_PROMPT;
    ASSERT_EQ(CardReadTerminalOutput(h, out.terminal, &out.count), CARD_OK);
    ASSERT_EQ(out.count, pending.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.terminal), out.count), pending);
    EXPECT_EQ(out.terminal[out.count], MARK);
}

TEST(CardOperations, ArgumentChecksSendNothing) {
    VirtualCards cards(OneCard(""));
    const CardOsHandle h = cards.Handle();
    const std::u16string folder259(259, u'd');
    const std::u16string folder260(260, u'd');
    const std::string filter128(128, 'f');
    struct TooLong {
        const char16_t* folder;
        const char* filter;
    } const tooLong{folder260.c_str(), filter128.c_str()};

    for (const Operation& op : OPERATIONS) {
        SCOPED_TRACE(op.name);
        Outputs out = Marked();
        EXPECT_EQ(op.call(nullptr, out, folder259.c_str()), CARD_ERR_FAILED);
        EXPECT_TRUE(Same(out, Marked()));
    }

    const struct {
        const char* name;
        CardError expected;
        CardError (*call)(CardOsHandle, Outputs&, const TooLong&);
    } cases[] = {
        {"device info: no record", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs&, const TooLong&) { return CardGetDeviceInfo(h, nullptr); }},
        {"device info: length 0", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs& o, const TooLong&) {
             o.info.length = 0;
             const CardError result = CardGetDeviceInfo(h, &o.info);
             o.info.length = CARD_INFO_SIZE;
             return result;
         }},
        {"MAC addresses: no pair", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs&, const TooLong&) { return CardGetMacAddresses(h, nullptr); }},
        {"temperatures: neither output", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs&, const TooLong&) {
             return CardGetTemperatures(h, nullptr, nullptr);
         }},
        {"load: no output", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs&, const TooLong&) { return CardGetLoad(h, nullptr); }},
        {"get IP: no record", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs&, const TooLong&) {
             return CardGetIpConfiguration(h, nullptr);
         }},
        {"set IP: no record", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs&, const TooLong&) {
             return CardSetIpConfiguration(h, nullptr);
         }},
        {"log files: no path", CARD_ERR_PATH_TOO_LONG,
         [](CardOsHandle h, Outputs&, const TooLong&) { return CardGetLogFiles(h, nullptr); }},
        {"log files: 260 units", CARD_ERR_PATH_TOO_LONG,
         [](CardOsHandle h, Outputs&, const TooLong& t) { return CardGetLogFiles(h, t.folder); }},
        {"logging: no gstreamer filter", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs&, const TooLong&) {
             return CardSetLogging(h, 0, 0, nullptr, "", 0);
         }},
        {"logging: no capture filter", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs&, const TooLong&) {
             return CardSetLogging(h, 0, 0, "", nullptr, 0);
         }},
        {"logging: gstreamer filter of 128", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs&, const TooLong& t) {
             return CardSetLogging(h, 1, 1, t.filter, "", 0);
         }},
        {"logging: capture filter of 128", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs&, const TooLong& t) {
             return CardSetLogging(h, 2, 1, "", t.filter, 0);
         }},
        {"terminal input: 257 bytes", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs& o, const TooLong&) {
             return CardSendTerminalInput(h, o.terminal, 257);
         }},
        {"terminal output: no buffer", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs& o, const TooLong&) {
             return CardReadTerminalOutput(h, nullptr, &o.count);
         }},
        {"terminal output: no count", CARD_ERR_FAILED,
         [](CardOsHandle h, Outputs& o, const TooLong&) {
             return CardReadTerminalOutput(h, o.terminal, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outputs out = Marked();
        EXPECT_EQ(c.call(h, out, tooLong), c.expected);
        EXPECT_TRUE(Same(out, Marked()));
    }
    EXPECT_TRUE(cards.Requests().empty());
}

TEST(CardOperations, DeviceInfoCopyBounds) {
    const struct {
        const char* name;
        std::uint32_t capacity;
        const char* driverLength;  // null: the driver's own 576
        std::uint32_t delivered;
    } cases[] = {
        {"whole record", 576, nullptr, 576},
        {"capacity 100 ends inside the name", 100, nullptr, 100},
        {"driver delivers nothing", 576, "0", 0},
        {"driver delivers part", 576, "300", 300},
        {"driver claims more than the packet", 576, "1000", 576},
        {"caller and driver both beyond the packet", 2048, "1000", 576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault starts with the second call; the first gives the record.
        VirtualCards cards(OneCard(
            c.driverLength == nullptr
                ? ""
                : std::string("\"faults\":[{\"operation\":\"CardGetDeviceInfo\",\"after\":1,"
                              "\"infoLength\":") +
                      c.driverLength + "}]"));
        CardInfo reference;
        reference.length = CARD_INFO_SIZE;
        ASSERT_EQ(CardGetDeviceInfo(cards.Handle(), &reference), CARD_OK);

        alignas(CardInfo) std::uint8_t buffer[2048];
        std::memset(buffer, MARK, sizeof(buffer));
        auto* info = reinterpret_cast<CardInfo*>(buffer);
        info->length = c.capacity;
        ASSERT_EQ(CardGetDeviceInfo(cards.Handle(), info), CARD_OK);
        EXPECT_EQ(info->length, c.delivered);
        const auto* record = reinterpret_cast<const std::uint8_t*>(&reference);
        for (std::size_t i = 4; i < sizeof(buffer); ++i) {
            ASSERT_EQ(buffer[i], i < c.delivered ? record[i] : MARK) << "at " << i;
        }
    }
}

TEST(CardOperations, TerminalCountBounds) {
    {
        VirtualCards cards(OneCard(""));
        std::uint8_t full[256];
        for (std::size_t i = 0; i < sizeof(full); ++i) full[i] = static_cast<std::uint8_t>(i);
        for (std::uint32_t count : {0u, 256u}) {
            SCOPED_TRACE(count);
            cards.Server().ClearRequests();
            EXPECT_EQ(CardSendTerminalInput(cards.Handle(), full, count), CARD_OK);
            const auto requests = cards.Requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(RequestWord(requests[0], 280), count);
            EXPECT_EQ(std::memcmp(requests[0].input.data() + 24, full, count), 0);
        }
    }

    // Whatever count the driver reports, at most the 256 bytes of the data
    // field are delivered, and the read still succeeds.
    const std::string pending = std::string(qvtsim::SHELL_BANNER) + qvtsim::SHELL_PROMPT;
    for (std::uint32_t driverCount : {0u, 256u, 300u}) {
        SCOPED_TRACE(driverCount);
        VirtualCards cards(
            OneCard("\"faults\":[{\"operation\":\"CardReadTerminalOutput\",\"terminalCount\":" +
                    std::to_string(driverCount) + "}]"));
        Outputs out = Marked();
        ASSERT_EQ(CardReadTerminalOutput(cards.Handle(), out.terminal, &out.count), CARD_OK);
        const std::uint32_t delivered = driverCount == 0 ? 0 : 256;
        EXPECT_EQ(out.count, delivered);
        for (std::size_t i = 0; i < sizeof(out.terminal); ++i) {
            const std::uint8_t expected = i >= delivered       ? MARK
                                          : i < pending.size() ? pending[i]
                                                               : 0;
            ASSERT_EQ(out.terminal[i], expected) << "at " << i;
        }
    }
}

TEST(CardOperations, FolderPathOf259UnitsIsSent) {
    VirtualCards cards(OneCard(""));
    const std::u16string folder = Wide(cards.Folder() + "/" + std::string(300, 'd'));
    const std::u16string longest = folder.substr(0, 259);
    ASSERT_EQ(longest.size(), 259u);
    // The folder does not exist, so the driver fails it; it was sent all the same.
    EXPECT_NE(CardGetLogFiles(cards.Handle(), longest.c_str()), CARD_ERR_PATH_TOO_LONG);
    const auto requests = cards.Requests();
    ASSERT_EQ(requests.size(), 1u);
    std::u16string sent(260, u'x');
    std::memcpy(&sent[0], requests[0].input.data() + 24, 520);
    EXPECT_EQ(sent, longest + u'\0');
}

TEST(CardOperations, SendAndReadAtOnceOnOneHandle) {
    VirtualCards cards(OneCard(""));
    const CardOsHandle h = cards.Handle();
    constexpr int ROUNDS = 200;
    std::atomic<int> failures{0};
    std::thread sender([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            if (CardSendTerminalInput(h, "x", 1) != CARD_OK) ++failures;
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            std::uint8_t buffer[256];
            std::uint32_t count = sizeof(buffer);
            if (CardReadTerminalOutput(h, buffer, &count) != CARD_OK || count > 256) ++failures;
        }
    });
    sender.join();
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(cards.Requests().size(), 2u * ROUNDS);
}

}  // namespace
