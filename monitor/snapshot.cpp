#include "monitor/snapshot.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/utf.h"

namespace qvtmon {

namespace {

using Clock = std::chrono::steady_clock;

// A CardInfo is usable when it reaches to the end of `slot`, its last field
// that is reported; qvtctl draws the same line.
constexpr std::uint32_t CARD_INFO_USABLE_LENGTH =
    static_cast<std::uint32_t>(offsetof(CardInfo, slot) + sizeof(std::int32_t));

ReadResult FromCode(CardError code) {
    ReadResult result;
    result.state = code == CARD_OK ? ReadState::Ok : ReadState::Failed;
    result.code = code;
    return result;
}

// What a card's thread reads, as the operations deliver it. Plain records
// only: the thread allocates nothing, so no allocator arena is ever made for
// it, and memory stays flat however many threads come and go.
struct CardRecords {
    std::array<ReadResult, CARD_READ_COUNT> results{};
    CardInfo info{};
    MacAddressPair macs{};
    std::int32_t boardTemperature = 0;
    std::array<std::int32_t, CARD_CPU_COUNT> cpuTemperatures{};
    std::uint32_t load = 0;
    IpConfiguration ip{};
};

ReadResult ReadInfo(CardOsHandle handle, CardRecords& card) {
    std::memset(&card.info, 0, sizeof(card.info));
    card.info.length = static_cast<std::uint32_t>(CARD_INFO_SIZE);
    const CardError code = CardGetDeviceInfo(handle, &card.info);
    if (code != CARD_OK) return FromCode(code);
    if (card.info.length < CARD_INFO_USABLE_LENGTH) {
        ReadResult result;
        result.state = ReadState::ShortRecord;
        result.code = card.info.length;
        return result;
    }
    return FromCode(CARD_OK);
}

ReadResult ReadMacs(CardOsHandle handle, CardRecords& card) {
    return FromCode(CardGetMacAddresses(handle, &card.macs));
}

ReadResult ReadTemperatures(CardOsHandle handle, CardRecords& card) {
    return FromCode(
        CardGetTemperatures(handle, &card.boardTemperature, card.cpuTemperatures.data()));
}

ReadResult ReadLoad(CardOsHandle handle, CardRecords& card) {
    return FromCode(CardGetLoad(handle, &card.load));
}

ReadResult ReadIp(CardOsHandle handle, CardRecords& card) {
    return FromCode(CardGetIpConfiguration(handle, &card.ip));
}

// In the order of CardRead.
ReadResult (*const READERS[CARD_READ_COUNT])(CardOsHandle, CardRecords&) = {
    ReadInfo, ReadMacs, ReadTemperatures, ReadLoad, ReadIp,
};

CardRecords Unread(ReadState state, CardError code = CARD_OK) {
    CardRecords card;
    for (ReadResult& result : card.results) {
        result.state = state;
        result.code = code;
    }
    return card;
}

CardSnapshot ToSnapshot(int number, const CardRecords& records, Clock::duration duration) {
    CardSnapshot card;
    card.number = number;
    card.results = records.results;
    if (card.result(CardRead::Info).ok()) {
        const CardInfo& info = records.info;
        CardIdentity& identity = card.identity;
        identity.name = CardNameToUtf8(info.name, CARD_NAME_UNITS);
        identity.chassis = info.chassis;
        identity.slot = info.slot;
        identity.pciBus = info.pciBus;
        identity.pciDevice = info.pciDevice;
        identity.pciFunction = info.pciFunction;
        identity.firmwareVersion = info.firmwareVersion;
        identity.registrationNumber =
            (static_cast<std::uint64_t>(info.registrationNumberHigh) << 32) |
            info.registrationNumberLow;
    }
    card.macs = records.macs;
    card.boardTemperature = records.boardTemperature;
    card.cpuTemperatures = records.cpuTemperatures;
    card.load = records.load;
    card.ip = records.ip;
    card.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
    return card;
}

// What one card's thread shares with Take. The thread works on a copy of its
// own and publishes it after each read, unless Take has given up on it.
struct CardJob {
    std::mutex mutex;
    std::condition_variable finished;
    CardRecords card;  // what Take reports
    bool done = false;
    bool abandoned = false;  // past the deadline: publish nothing, ask nothing more
    Clock::time_point started;
    Clock::time_point ended;
};

void ReadCard(const std::shared_ptr<CardJob>& job, CardOsHandle handle, CardRecords working) {
    for (std::size_t read = 0; read < CARD_READ_COUNT; ++read) {
        {
            std::lock_guard<std::mutex> lock(job->mutex);
            if (job->abandoned) break;
        }
        working.results[read] = READERS[read](handle, working);
        std::lock_guard<std::mutex> lock(job->mutex);
        if (job->abandoned) break;
        job->card = working;
    }
    CardClose(handle);
    std::lock_guard<std::mutex> lock(job->mutex);
    job->ended = Clock::now();
    job->done = true;
    job->finished.notify_all();
}

// Opens every card; the vector holds exactly the handles opened.
std::vector<CardOsHandle> OpenAll() {
    std::vector<CardOsHandle> handles(32);
    for (;;) {
        const std::size_t opened = CardOpenAll(handles.data(), handles.size());
        if (opened < handles.size()) {
            handles.resize(opened);
            return handles;
        }
        // Perhaps more cards than room: open them again with more.
        for (CardOsHandle handle : handles) CardClose(handle);
        handles.resize(handles.size() * 2);
    }
}

}  // namespace

const char* CardReadName(CardRead read) {
    switch (read) {
        case CardRead::Info:
            return "info";
        case CardRead::Macs:
            return "macs";
        case CardRead::Temperatures:
            return "temperatures";
        case CardRead::Load:
            return "load";
        case CardRead::Ip:
            return "ip";
    }
    return "?";
}

bool CardSnapshot::up() const {
    for (const ReadResult& result : results) {
        if (!result.ok()) return false;
    }
    return true;
}

struct Snapshotter::Impl {
    // By card index: the thread of a card whose request is still outstanding.
    struct Outstanding {
        std::shared_ptr<CardJob> job;
        std::thread thread;
    };
    std::vector<Outstanding> outstanding;

    bool Busy(std::size_t index) const {
        return index < outstanding.size() && outstanding[index].job != nullptr;
    }

    void Forget(std::size_t index) {
        Outstanding& entry = outstanding[index];
        if (entry.thread.joinable()) entry.thread.join();
        entry.job.reset();
    }

    // Joins the threads that have finished since an earlier snapshot.
    void Reap() {
        for (std::size_t index = 0; index < outstanding.size(); ++index) {
            if (!Busy(index)) continue;
            bool done = false;
            {
                std::lock_guard<std::mutex> lock(outstanding[index].job->mutex);
                done = outstanding[index].job->done;
            }
            if (done) Forget(index);
        }
    }
};

Snapshotter::Snapshotter() : impl_(new Impl) {}

Snapshotter::~Snapshotter() {
    for (Impl::Outstanding& entry : impl_->outstanding) {
        if (entry.thread.joinable()) entry.thread.detach();
    }
}

Snapshot Snapshotter::Take(const SnapshotOptions& options) {
    Snapshot snapshot;
    snapshot.time = std::chrono::system_clock::now();
    const Clock::time_point start = Clock::now();

    impl_->Reap();
    const std::vector<CardOsHandle> handles = OpenAll();
    snapshot.cardsFound = handles.size();
    if (impl_->outstanding.size() < handles.size()) impl_->outstanding.resize(handles.size());

    // Started jobs, by position in snapshot.cards; null where nothing was asked.
    std::vector<std::shared_ptr<CardJob>> jobs;
    for (std::size_t index = 0; index < handles.size(); ++index) {
        const int number = static_cast<int>(index) + 1;
        if (options.card != 0 && options.card != number) {
            CardClose(handles[index]);
            continue;
        }
        if (impl_->Busy(index)) {
            CardClose(handles[index]);
            snapshot.cards.push_back(ToSnapshot(number, Unread(ReadState::Busy), {}));
            jobs.push_back(nullptr);
            continue;
        }
        // From here on the card's thread owns job->card; Take reads it only
        // under the job's lock.
        const CardRecords unread = Unread(ReadState::TimedOut);
        auto job = std::make_shared<CardJob>();
        job->card = unread;
        job->started = Clock::now();
        try {
            impl_->outstanding[index].thread = std::thread(ReadCard, job, handles[index], unread);
        } catch (const std::system_error&) {
            CardClose(handles[index]);
            snapshot.cards.push_back(
                ToSnapshot(number, Unread(ReadState::Failed, CARD_ERR_NO_RESOURCES), {}));
            jobs.push_back(nullptr);
            continue;
        }
        impl_->outstanding[index].job = job;
        snapshot.cards.push_back(ToSnapshot(number, unread, {}));
        jobs.push_back(job);
    }

    const Clock::time_point deadline = Clock::now() + options.deadline;
    for (std::size_t position = 0; position < jobs.size(); ++position) {
        const std::shared_ptr<CardJob>& job = jobs[position];
        if (job == nullptr) continue;
        const int number = snapshot.cards[position].number;
        const std::size_t index = static_cast<std::size_t>(number - 1);
        bool done = false;
        CardRecords records;
        Clock::duration duration{};
        {
            std::unique_lock<std::mutex> lock(job->mutex);
            done = job->finished.wait_until(lock, deadline, [&] { return job->done; });
            if (!done) job->abandoned = true;
            records = job->card;
            duration = (done ? job->ended : Clock::now()) - job->started;
        }
        snapshot.cards[position] = ToSnapshot(number, records, duration);
        if (done) impl_->Forget(index);
    }
    snapshot.duration = Clock::now() - start;
    return snapshot;
}

std::string CardNameToUtf8(const char16_t* name, std::size_t units) {
    return Utf16ToUtf8(name, Utf16Length(name, units), 0xFFFD);
}

}  // namespace qvtmon
