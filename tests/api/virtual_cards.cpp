#include "tests/api/virtual_cards.h"

#include <cstring>

#include "sim/scenario.h"

VirtualCards::VirtualCards(const std::string& scenarioJson) {
    const std::string socketPath = folder_.Child("driver.sock");
    server_ = std::make_unique<qvtsim::Server>(qvtsim::ParseScenario(scenarioJson, "test"));
    server_->ListenUnix(socketPath);
    server_->Start();
    socketVariable_ = std::make_unique<qvttest::ScopedEnv>("QVT550_DRIVER_SOCKET", socketPath.c_str());
    DiscoverCards(cards_);
}

VirtualCards::~VirtualCards() {
    cards_.clear();
    server_.reset();
}

std::string OneCard(const std::string& cardFields) {
    return "{\"cards\":[{" + cardFields + "}]}";
}

std::uint32_t RequestWord(const qvtsim::RecordedRequest& request, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, request.input.data() + offset, sizeof(value));
    return value;
}
