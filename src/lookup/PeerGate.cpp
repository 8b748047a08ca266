#include "lookup/PeerGate.h"

constexpr PeerGate::Limits PeerGate::kDefaultLimits;
constexpr std::chrono::seconds PeerGate::kHelloTime;

PeerGate::Ticket::Ticket(std::shared_ptr<PeerGate> g, uint64_t i) : gate(std::move(g)), id(i) {}

PeerGate::Ticket::~Ticket()
{
    gate->release(id);
}

std::shared_ptr<PeerGate> PeerGate::create(Limits limits)
{
    return std::shared_ptr<PeerGate>(new PeerGate(limits));
}

void PeerGate::setLimits(Limits l)
{
    std::lock_guard<std::mutex> lock(mutex);
    limits = l;
}

void PeerGate::closeLocked(Place& place)
{
    if (place.closed)
        return;
    place.closed = true;
    if (place.closer)
        place.closer();
    auto it = perAddress.find(place.address);
    if (it != perAddress.end() && --it->second == 0)
        perAddress.erase(it);
    --total;
    ++closed;
}

std::shared_ptr<PeerGate::Ticket> PeerGate::admit(const std::string& address, Verdict& verdict,
                                                  std::function<void()> closer, std::string* closedAddress,
                                                  Clock::time_point now)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (limits.total == 0) {
            verdict = Verdict::TotalFull;
            return nullptr;
        }
        auto from = perAddress.find(address);
        if (from != perAddress.end() ? from->second >= limits.perAddress : limits.perAddress == 0) {
            verdict = Verdict::AddressFull;
            return nullptr;
        }
        verdict = Verdict::Admitted;
        if (total >= limits.total) {
            // Room is made only while the closed places still going stay bounded.
            auto oldest = places.begin();
            while (oldest != places.end() && oldest->second.closed)
                ++oldest;
            if (closed >= limits.total || oldest == places.end()) {
                verdict = Verdict::TotalFull;
                return nullptr;
            }
            if (closedAddress)
                *closedAddress = oldest->second.address;
            closeLocked(oldest->second);
            verdict = Verdict::MadeRoom;
        }
        id = nextId++;
        places.emplace(id, Place{address, now, std::move(closer)});
        ++perAddress[address];
        ++total;
    }
    return std::make_shared<Ticket>(shared_from_this(), id);
}

size_t PeerGate::closeSilent(Clock::time_point now, Clock::duration helloTime)
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (auto& p : places) {
        if (now - p.second.since < helloTime)
            break;  // admitted later still
        if (!p.second.closed) {
            closeLocked(p.second);
            ++n;
        }
    }
    return n;
}

void PeerGate::release(uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = places.find(id);
    if (it == places.end())
        return;
    if (it->second.closed) {
        --closed;
    } else {
        auto from = perAddress.find(it->second.address);
        if (from != perAddress.end() && --from->second == 0)
            perAddress.erase(from);
        --total;
    }
    places.erase(it);
}

size_t PeerGate::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return total;
}

size_t PeerGate::waitingFrom(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = perAddress.find(address);
    return it == perAddress.end() ? 0 : it->second;
}

size_t PeerGate::closing() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
}
