// The card shell as the terminal sees it: bytes in through
// CardSendTerminalInput, output out through CardReadTerminalOutput polls.

#include <gtest/gtest.h>

#include "sim/card_shell.h"
#include "sim_client.h"

namespace {

using namespace simtest;

std::uint32_t SendInput(Client& client, const std::string& bytes) {
    Bytes payload(260, 0);
    std::copy(bytes.begin(), bytes.end(), payload.begin());
    payload[256] = static_cast<std::uint8_t>(bytes.size());
    payload[257] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return client.Ioctl(CARD_IOCTL_SEND_TERMINAL_INPUT, Request(payload)).Word(12);
}

// Polls until a poll brings nothing; every poll must hold at most 256 bytes.
std::string Drain(Client& client, std::size_t* polls = nullptr) {
    std::string out;
    for (;;) {
        const IoctlResult r = client.Ioctl(CARD_IOCTL_READ_TERMINAL_OUTPUT, Request());
        if (!r.ok || r.Word(12) != 0) {
            ADD_FAILURE() << "poll failed";
            return out;
        }
        const std::uint32_t count = r.Word(280);
        if (count > 256) ADD_FAILURE() << "poll of " << count << " bytes";
        if (count == 0 || count > 256) return out;
        out.append(r.output.begin() + 24, r.output.begin() + 24 + count);
        if (polls != nullptr) ++*polls;
    }
}

const std::string kPrompt = "qvt550> ";

TEST(SimShell, LineEditingAndCommands) {
    Sim sim;
    auto client = sim.Open(0);
    EXPECT_EQ(Drain(*client), "QVT550 card shell - type help\r\nqvt550> ");
    struct Case {
        std::string input;
        std::string output;
    } cases[] = {
        {"echo hi\r", "echo hi\r\nhi\r\n" + kPrompt},
        {"echo  two  words\r\n", "echo  two  words\r\ntwo  words\r\n" + kPrompt},
        {"echo\n", "echo\r\n\r\n" + kPrompt},
        {"ab\x7f\x08\x7f" "c\r", "ab\b \b\b \bc\r\nunknown command: c\r\n" + kPrompt},
        {"abc\x03", "abc^C\r\n" + kPrompt},
        {"\r", "\r\n" + kPrompt},
        {"  \r", "  \r\n" + kPrompt},
        {"\r\n\n", "\r\n" + kPrompt + "\r\n" + kPrompt},
        {"\x01\x1b\x80\xffx\r", "x\r\nunknown command: x\r\n" + kPrompt},
        {"frob 1 2\r", "frob 1 2\r\nunknown command: frob\r\n" + kPrompt},
        {"temp\r", "temp\r\nboard: 41.250 C\r\ncpu0: 52.125 C\r\ncpu1: 53.500 C\r\n"
                   "cpu2: 51.875 C\r\ncpu3: 54.000 C\r\n" + kPrompt},
        {"info\r", "info\r\nname: QVT550 Encoder A\r\n"
                   "location: chassis 1 slot 3, PCI bus 3 device 0 function 0\r\n"
                   "firmware: 2.4.17\r\nregistration: 0055AB12CD34EF01\r\n" + kPrompt},
        {"ip\r", "ip\r\neth0: static address 192.168.10.21 netmask 255.255.255.0 gateway "
                 "192.168.10.1 dns 192.168.10.1 8.8.8.8\r\n"
                 "eth1: dhcp address 10.0.5.17 netmask 255.255.0.0 gateway 10.0.0.1 dns "
                 "10.0.0.2 10.0.0.3\r\n" + kPrompt},
        {"burst 5\r", "burst 5\r\n" + qvtsim::BurstText(5) + kPrompt},
        {"burst x\r", "burst x\r\nusage: burst N\r\n" + kPrompt},
    };
    for (const Case& c : cases) {
        // Typed a byte at a time or in one piece, the result is the same.
        EXPECT_EQ(SendInput(*client, c.input), 0u);
        EXPECT_EQ(Drain(*client), c.output) << c.input;
        for (char byte : c.input) SendInput(*client, std::string(1, byte));
        EXPECT_EQ(Drain(*client), c.output) << c.input;
    }
    SendInput(*client, "help\r");
    const std::string help = Drain(*client);
    for (const char* word : {"help", "info", "temp", "ip", "echo TEXT", "burst N", "stop"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    // Over 256 bytes of input in one request is refused.
    Bytes tooMany(260, 'a');
    tooMany[256] = 1, tooMany[257] = 1;  // 257
    EXPECT_EQ(client->Ioctl(CARD_IOCTL_SEND_TERMINAL_INPUT, Request(tooMany)).Word(12), 0xE0000004u);
    EXPECT_EQ(Drain(*client), "");
}

TEST(SimShell, BurstsComeOutWholeInOrderAndAtMost256PerPoll) {
    Sim sim;
    auto client = sim.Open(1);
    Drain(*client);
    for (std::size_t size : {256u, 257u, 100000u}) {
        const std::string command = "burst " + std::to_string(size) + "\r";
        SendInput(*client, command);
        std::size_t polls = 0;
        const std::string out = Drain(*client, &polls);
        EXPECT_EQ(out, command + "\n" + qvtsim::BurstText(size) + kPrompt) << size;
        EXPECT_EQ(polls, (out.size() + 255) / 256) << size;  // full polls but the last
    }
    // Numbered lines of 64 bytes, the last one shorter.
    const std::string text = qvtsim::BurstText(140);
    EXPECT_EQ(text.substr(0, 12), "00000000 JKL");
    EXPECT_EQ(text.substr(62, 14), "\r\n00000001 KLM");
    EXPECT_EQ(text.substr(128), "00000002 L\r\n");
}

TEST(SimShell, BurstIsCappedAt64MiB) {
    qvtsim::CardShell shell;
    const qvtsim::VirtualCard card = qvtsim::DefaultCard(0);
    std::vector<std::uint8_t> buffer(1 << 20);
    while (shell.Read(buffer.data(), buffer.size()) != 0) {
    }
    const std::string command = "burst 999999999999\r";
    shell.Input(reinterpret_cast<const std::uint8_t*>(command.data()), command.size(), card);
    std::uint64_t total = 0;
    for (std::size_t n; (n = shell.Read(buffer.data(), buffer.size())) != 0;) total += n;
    EXPECT_EQ(total, command.size() + 1 + (64u << 20) + kPrompt.size());
}

std::string ReadAllOf(qvtsim::CardShell& shell) {
    std::vector<std::uint8_t> buffer(1 << 20);
    std::string out;
    for (std::size_t n; (n = shell.Read(buffer.data(), buffer.size())) != 0;) {
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    return out;
}

void Type(qvtsim::CardShell& shell, const std::string& text) {
    static const qvtsim::VirtualCard card = qvtsim::DefaultCard(0);
    shell.Input(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), card);
}

// Typing without reading once grew the pending output without bound.
TEST(SimShell, OutputNobodyReadsStopsAtItsLimitAndStaysInOrder) {
    qvtsim::CardShell unread;
    qvtsim::CardShell read;  // drained after every input: the whole stream
    std::string stream;
    const std::string line = "echo " + std::string(250, 'x') + "\r";
    for (int i = 0; i < 4500; ++i) {  // over 2 MiB of output
        Type(unread, line);
        Type(read, line);
        stream += ReadAllOf(read);
    }
    ASSERT_GT(stream.size(), 2 * qvtsim::SHELL_PENDING_TEXT_LIMIT);
    // What waits is the start of the stream, cut at the limit; the rest was
    // never queued.
    EXPECT_EQ(ReadAllOf(unread), stream.substr(0, qvtsim::SHELL_PENDING_TEXT_LIMIT));

    // Bursts cost no memory while they wait, but their number is bounded too.
    std::string expected;
    for (std::size_t i = 0; i < qvtsim::SHELL_PENDING_BURSTS_LIMIT + 4; ++i) {
        Type(unread, "burst 100000\r");
        expected += "burst 100000\r\n" +
                    (i < qvtsim::SHELL_PENDING_BURSTS_LIMIT ? qvtsim::BurstText(100000) : "") + kPrompt;
    }
    EXPECT_EQ(ReadAllOf(unread), expected);
    // Drained, it prints everything again.
    Type(unread, "echo a\r");
    EXPECT_EQ(ReadAllOf(unread), "echo a\r\na\r\n" + kPrompt);
}

TEST(SimShell, StopEndsTheShellForEveryHandle) {
    Sim sim;
    auto first = sim.Open(0);
    auto second = sim.Open(0);
    Drain(*first);
    // One shell per card, whichever handle types or reads.
    SendInput(*first, "echo a\rstop\recho b\r");
    EXPECT_EQ(SendInput(*second, "x"), 0xE0000003u);
    // What was queued before the stop still comes out, then the polls fail.
    std::string out;
    IoctlResult r;
    while ((r = second->Ioctl(CARD_IOCTL_READ_TERMINAL_OUTPUT, Request())).Word(12) == 0) {
        out.append(r.output.begin() + 24, r.output.begin() + 24 + r.Word(280));
    }
    EXPECT_EQ(r.Word(12), 0xE0000003u);
    EXPECT_EQ(out, "echo a\r\na\r\n" + kPrompt + "stop\r\ncard shell stopped\r\n");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(first->Ioctl(CARD_IOCTL_READ_TERMINAL_OUTPUT, Request()).Word(12), 0xE0000003u);
        EXPECT_EQ(SendInput(*first, "\r"), 0xE0000003u);
    }
    // The other card's shell still answers.
    auto other = sim.Open(1);
    SendInput(*other, "echo c\r");
    EXPECT_NE(Drain(*other).find("c\r\n" + kPrompt), std::string::npos);
}

}  // namespace
