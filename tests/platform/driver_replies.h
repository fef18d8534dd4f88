#pragma once
// The driver's replies, built for the kit's scripted peer, which the client
// side of the virtual driver socket is tested against.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/scripted_peer.h"

using qvttest::AppendU32;
using qvttest::Bytes;
using qvttest::Frame;
using qvttest::MakeFrame;
using qvttest::PeerConnection;
using qvttest::ReadU32;
using qvttest::ScopedEnv;
using qvttest::TempDir;
using ScriptedDriver = qvttest::ScriptedPeer;

inline Bytes IoctlReply(std::uint32_t succeeded, std::uint32_t error, std::uint32_t bytesReturned,
                        const Bytes& output) {
    Bytes body;
    AppendU32(body, succeeded);
    AppendU32(body, error);
    AppendU32(body, bytesReturned);
    body.insert(body.end(), output.begin(), output.end());
    return MakeFrame(0x83, body);
}

inline Bytes OpenReply(std::uint32_t error) {
    Bytes body;
    AppendU32(body, error);
    return MakeFrame(0x82, body);
}

inline Bytes EnumerateReply(const std::vector<std::string>& paths) {
    Bytes body;
    AppendU32(body, static_cast<std::uint32_t>(paths.size()));
    for (const auto& path : paths) {
        AppendU32(body, static_cast<std::uint32_t>(path.size()));
        body.insert(body.end(), path.begin(), path.end());
    }
    return MakeFrame(0x81, body);
}
