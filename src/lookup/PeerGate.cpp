#include "lookup/PeerGate.h"

constexpr PeerGate::Limits PeerGate::kDefaultLimits;

PeerGate::Ticket::Ticket(std::shared_ptr<PeerGate> g, std::string a) : gate(std::move(g)), address(std::move(a)) {}

PeerGate::Ticket::~Ticket()
{
    gate->release(address);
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

std::shared_ptr<PeerGate::Ticket> PeerGate::admit(const std::string& address, Verdict& verdict)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (total >= limits.total) {
            verdict = Verdict::TotalFull;
            return nullptr;
        }
        size_t& fromAddress = perAddress[address];
        if (fromAddress >= limits.perAddress) {
            if (fromAddress == 0)
                perAddress.erase(address);
            verdict = Verdict::AddressFull;
            return nullptr;
        }
        ++fromAddress;
        ++total;
    }
    verdict = Verdict::Admitted;
    return std::make_shared<Ticket>(shared_from_this(), address);
}

void PeerGate::release(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = perAddress.find(address);
    if (it == perAddress.end())
        return;
    if (--it->second == 0)
        perAddress.erase(it);
    --total;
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
