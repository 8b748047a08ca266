#include "lookup/PeerGate.h"

#include <arpa/inet.h>

#include <cstring>

constexpr PeerGate::Limits PeerGate::kDefaultLimits;
constexpr std::chrono::seconds PeerGate::kHelloTime;
constexpr std::chrono::seconds PeerGate::kSetUpTime;
constexpr std::chrono::seconds PeerGate::kMarkTime;
constexpr size_t PeerGate::kMaxMarks;

PeerGate::Ticket::Ticket(std::shared_ptr<PeerGate> g, uint64_t i) : gate(std::move(g)), id(i) {}

PeerGate::Ticket::~Ticket()
{
    gate->release(id);
}

void PeerGate::Ticket::arm(std::function<bool()> closer)
{
    gate->arm(id, std::move(closer));
}

void PeerGate::Ticket::setUpEnded(Clock::time_point now)
{
    gate->setUpEnded(id, now);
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

std::string PeerGate::markKey(const std::string& address)
{
    in6_addr a;
    if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &a) != 1 ||
        IN6_IS_ADDR_V4MAPPED(&a))
        return address;
    memset(a.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
}

void PeerGate::markLocked(const std::string& address, Clock::time_point now)
{
    const std::string key = markKey(address);
    const Clock::time_point until = now + kMarkTime;
    auto it = marks.find(key);
    // Renewed at most once per half mark time: a source refused again and again adds
    // nothing, so the order holds about one entry per source and no mark goes early.
    if (it != marks.end() && it->second - now > kMarkTime / 2)
        return;
    marks[key] = until;
    markOrder.emplace_back(until, key);
    // Lapsed marks go; past the cap the oldest goes (an entry whose key was marked again
    // later only leaves the order).
    while (!markOrder.empty() && (markOrder.front().first <= now || marks.size() > kMaxMarks ||
                                  markOrder.size() > 2 * kMaxMarks)) {
        auto it = marks.find(markOrder.front().second);
        if (it != marks.end() && it->second == markOrder.front().first)
            marks.erase(it);
        markOrder.pop_front();
    }
}

bool PeerGate::markedLocked(const std::string& address, Clock::time_point now)
{
    auto it = marks.find(markKey(address));
    return it != marks.end() && it->second > now;
}

bool PeerGate::closeLocked(Place& place, Clock::time_point now)
{
    if (place.closed)
        return false;
    place.closed = true;
    markLocked(place.address, now);
    // A place not armed yet is shut down when it is armed.
    const bool shut = !place.closer || place.closer();
    auto it = perAddress.find(place.address);
    if (it != perAddress.end() && --it->second == 0)
        perAddress.erase(it);
    --total;
    ++closed;
    return shut;
}

std::shared_ptr<PeerGate::Ticket> PeerGate::admit(const std::string& address, Verdict& verdict,
                                                  std::string* closedAddress, Clock::time_point now,
                                                  Waits waits)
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
            // Room is made for a source not marked, while the closed places still going
            // stay bounded.
            auto oldest = places.begin();
            while (oldest != places.end() && oldest->second.closed)
                ++oldest;
            if (closed >= limits.total || oldest == places.end() || markedLocked(address, now)) {
                markLocked(address, now);
                verdict = Verdict::TotalFull;
                return nullptr;
            }
            const std::string oldestAddress = oldest->second.address;
            // A connection ending by itself gave its place up: no room was made.
            if (closeLocked(oldest->second, now)) {
                if (closedAddress)
                    *closedAddress = oldestAddress;
                verdict = Verdict::MadeRoom;
            }
        }
        // Marked at once: a peer that leaves before its hello and comes back (however it
        // left) takes no other's place either.
        markLocked(address, now);
        id = nextId++;
        const bool setUp = waits == Waits::ForSetUp;
        places.emplace(id, Place{address, now + (setUp ? Clock::duration(kSetUpTime) : Clock::duration(kHelloTime)),
                                 setUp, {}});
        ++perAddress[address];
        ++total;
    }
    return std::make_shared<Ticket>(shared_from_this(), id);
}

PeerGate::Closed PeerGate::closeSilent(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    Closed n;
    // Every place is looked at: a set-up's end gives a place a later due time than the
    // places admitted after it.
    for (auto& p : places) {
        if (now >= p.second.due && !p.second.closed && closeLocked(p.second, now))
            ++(p.second.settingUp ? n.setUps : n.hellos);
    }
    return n;
}

void PeerGate::setUpEnded(uint64_t id, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = places.find(id);
    if (it == places.end() || !it->second.settingUp)
        return;
    it->second.settingUp = false;
    it->second.due = now + kHelloTime;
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

void PeerGate::arm(uint64_t id, std::function<bool()> closer)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = places.find(id);
    if (it == places.end())
        return;
    if (it->second.closed)
        closer();
    else
        it->second.closer = std::move(closer);
}
