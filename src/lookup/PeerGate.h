// PeerGate: bounds the reverse connections that have not logged in yet. Anyone who can
// reach a reverse port can open connections, and until its hello nothing is known of a
// peer; each waiting connection costs a descriptor and threads. The gate counts them in
// total and per source address and refuses a new one past either limit, so the count
// stays well under the descriptor limit and one source cannot take every place.
// Logged-in servers are not counted: a connection gives its ticket back at its hello
// (or when it ends, whichever comes first).
//
// Shared (std::shared_ptr) by both reverse listeners, and kept alive by every ticket out,
// so a transport may outlive the listener that accepted it. Threads: any; `mutex` guards
// the limits and the counts.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class PeerGate : public std::enable_shared_from_this<PeerGate> {
public:
    struct Limits {
        size_t total;
        size_t perAddress;
    };
    static constexpr Limits kDefaultLimits{64, 8};

    enum class Verdict { Admitted, TotalFull, AddressFull };

    // A place held by one waiting connection; destroying it gives the place back.
    class Ticket {
    public:
        Ticket(std::shared_ptr<PeerGate> gate, std::string address);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        std::shared_ptr<PeerGate> gate;
        const std::string address;
    };

    static std::shared_ptr<PeerGate> create(Limits limits = kDefaultLimits);

    // Limits apply to later admissions; places already held stay.
    void setLimits(Limits limits);
    // A ticket for a connection from `address`, or null with `verdict` saying which
    // limit is full.
    std::shared_ptr<Ticket> admit(const std::string& address, Verdict& verdict);

    size_t waiting() const;
    size_t waitingFrom(const std::string& address) const;

private:
    explicit PeerGate(Limits limits) : limits(limits) {}
    void release(const std::string& address);

    mutable std::mutex mutex;
    Limits limits;
    size_t total = 0;
    std::unordered_map<std::string, size_t> perAddress;
};
