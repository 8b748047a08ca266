// PeerGate: bounds the reverse connections that have not logged in yet. Anyone who can
// reach a reverse port can open connections, and until its hello nothing is known of a
// peer; each waiting connection costs a descriptor and threads. The gate counts them in
// total and per source address and refuses a new one past the limit of its address, so
// the count stays well under the descriptor limit and one source cannot take every place.
// Logged-in servers are not counted: a connection gives its ticket back at its hello
// (or when it ends, whichever comes first).
//
// Silent peers must not keep genuine servers out, and a genuine server says its hello at
// once: a place held longer than the hello time is closed (closeSilent). A TLS peer's
// hello time starts when its set-up (the handshake: a few round trips, seconds on a slow
// path) has ended; the set-up itself is closed past the set-up time. When every
// place is taken a new connection gets the place of the one that has waited longest,
// which is closed. A closed place counts until its connection has gone, at most `total`
// of them: past that a new connection is refused, so descriptors stay bounded.
// Peers that connect again as soon as they are closed would take every place a closing
// makes, and keep the count of closed places at its bound: a source that was given a
// place, or was refused one, is marked for kMarkTime, and a marked source gets only a
// free place, never another's: only a source new to the gate makes room. (An IPv6 source is marked by its /64 prefix, which one host
// has for itself; at most kMaxMarks sources are marked, the oldest mark going first.)
//
// A ticket's closer shuts its connection's stream down; it runs under `mutex`. It is armed
// by the transport that holds the ticket and goes through it, never through a bare
// descriptor number; it shuts nothing down, and says so, when its connection is ending
// by itself (that end has its own cause), and such a close is not counted as this
// client's; the transport gives the ticket back before it closes its descriptor
// (and shuts nothing down once it has), so a closer never meets a number used again. A
// place closed before its closer is armed is shut down when it is armed.
//
// Shared (std::shared_ptr) by both reverse listeners, and kept alive by every ticket out,
// so a transport may outlive the listener that accepted it. Threads: any; `mutex` guards
// the limits, the counts and the places.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class PeerGate : public std::enable_shared_from_this<PeerGate> {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        size_t total;
        size_t perAddress;
    };
    static constexpr Limits kDefaultLimits{64, 8};
    // How long a peer may wait for its hello: a genuine server says it at once.
    static constexpr std::chrono::seconds kHelloTime{5};
    // How long a TLS peer's set-up may take from its admission: a backstop past the
    // handshake's own bound (30 s from its start, after the key is loaded), which ends a
    // set-up first.
    static constexpr std::chrono::seconds kSetUpTime{35};
    static constexpr std::chrono::seconds kMarkTime{60};
    static constexpr size_t kMaxMarks = 4096;

    // MadeRoom: admitted in the place of the longest waiting one, which was closed.
    enum class Verdict { Admitted, MadeRoom, TotalFull, AddressFull };
    // What a place waits for first: the hello, or a set-up whose end starts the hello time.
    enum class Waits { ForHello, ForSetUp };

    // A place held by one waiting connection; destroying it gives the place back.
    class Ticket {
    public:
        Ticket(std::shared_ptr<PeerGate> gate, uint64_t id);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        // `closer` ends the connection when its place is closed: at once when it is closed
        // already. It returns false when the connection was ending by itself (nothing shut
        // down). Runs under the gate's lock, so it must not call into the gate.
        void arm(std::function<bool()> closer);
        // The set-up of a place admitted ForSetUp has ended (however it ended): its hello
        // time starts at `now`.
        void setUpEnded(Clock::time_point now = Clock::now());

    private:
        std::shared_ptr<PeerGate> gate;
        const uint64_t id;
    };

    static std::shared_ptr<PeerGate> create(Limits limits = kDefaultLimits);

    // Limits apply to later admissions; places already held stay.
    void setLimits(Limits limits);
    // A ticket for a connection from `address`, or null with `verdict` saying which limit
    // is full. With MadeRoom, `closed` names the address of the place taken.
    std::shared_ptr<Ticket> admit(const std::string& address, Verdict& verdict, std::string* closed = nullptr,
                                  Clock::time_point now = Clock::now(), Waits waits = Waits::ForHello);
    // What a sweep closed: places whose hello was late, and set-ups that had not ended by
    // the set-up time (a connection ending by itself is in neither).
    struct Closed {
        size_t hellos = 0;
        size_t setUps = 0;
    };
    // Closes every place whose hello (or set-up) is due by `now`.
    Closed closeSilent(Clock::time_point now = Clock::now());

    // Places held and not closed, in total and from `address`.
    size_t waiting() const;
    size_t waitingFrom(const std::string& address) const;
    // Places closed whose connections have not gone yet.
    size_t closing() const;

    // The key a source is marked by: the address itself, or an IPv6 address's /64 prefix.
    static std::string markKey(const std::string& address);

private:
    struct Place {
        std::string address;
        Clock::time_point due;  // of the hello, or of the set-up's end while settingUp
        bool settingUp;
        std::function<bool()> closer;
        bool closed = false;
    };
    explicit PeerGate(Limits limits) : limits(limits) {}
    void release(uint64_t id);
    void arm(uint64_t id, std::function<bool()> closer);
    void setUpEnded(uint64_t id, Clock::time_point now);
    // Closes the place and stops counting it as waiting; mutex held. False when its
    // connection was ending by itself.
    bool closeLocked(Place& place, Clock::time_point now);
    void markLocked(const std::string& address, Clock::time_point now);
    bool markedLocked(const std::string& address, Clock::time_point now);

    mutable std::mutex mutex;
    Limits limits;
    size_t total = 0;    // places not closed
    size_t closed = 0;   // places closed, their tickets still out
    std::unordered_map<std::string, size_t> perAddress;
    std::map<uint64_t, Place> places;  // by admission: the first is the longest waiting
    uint64_t nextId = 1;
    std::unordered_map<std::string, Clock::time_point> marks;  // mark key -> marked until
    std::deque<std::pair<Clock::time_point, std::string>> markOrder;  // as marked
};
