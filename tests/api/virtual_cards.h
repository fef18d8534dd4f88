#pragma once
// A private qvtsim serving one scenario in-process, the platform stand-in
// pointed at it, and the cards that discovery found there.

#include <memory>
#include <string>
#include <vector>

#include "api/card_api.h"
#include "api/card_discovery.h"
#include "sim/sim_server.h"
#include "tests/support/scratch.h"

class VirtualCards {
  public:
    // `scenarioJson` in the qvtsim scenario format.
    explicit VirtualCards(const std::string& scenarioJson);
    ~VirtualCards();
    VirtualCards(const VirtualCards&) = delete;
    VirtualCards& operator=(const VirtualCards&) = delete;

    CardList& Cards() { return cards_; }
    CardOsHandle Handle(std::size_t card = 0) const { return *cards_.at(card); }
    std::vector<qvtsim::RecordedRequest> Requests() const { return server_->Requests(); }
    qvtsim::Server& Server() { return *server_; }
    // A private folder that exists for the object's lifetime.
    const std::string& Folder() const { return folder_.path(); }

  private:
    qvttest::TempDir folder_;
    std::unique_ptr<qvtsim::Server> server_;
    std::unique_ptr<qvttest::ScopedEnv> socketVariable_;
    CardList cards_;
};

// A scenario of one card with `cardFields` (JSON members, may be empty).
std::string OneCard(const std::string& cardFields);

// A 32-bit word of a recorded request packet.
std::uint32_t RequestWord(const qvtsim::RecordedRequest& request, std::size_t offset);
