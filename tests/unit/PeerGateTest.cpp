// The gate on reverse connections waiting for their login, the accept failures a
// listener survives, and the thread start that fails without ending the process.
#include "app/ThreadStart.h"
#include "lookup/PeerGate.h"
#include "lookup/ReverseLookupService.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

TEST(PeerGate, LimitsInTotalAndPerAddressAndPlacesComeBack)
{
    auto gate = PeerGate::create(PeerGate::Limits{5, 2});
    using V = PeerGate::Verdict;
    struct Step {
        const char* address;
        V verdict;
    } steps[] = {
        {"10.0.0.1", V::Admitted},   {"10.0.0.1", V::Admitted},    {"10.0.0.1", V::AddressFull},
        {"10.0.0.2", V::Admitted},   {"2001:DB8::A", V::Admitted}, {"10.0.0.3", V::Admitted},
        {"10.0.0.4", V::TotalFull},  {"10.0.0.1", V::TotalFull},
    };
    std::vector<std::shared_ptr<PeerGate::Ticket>> held;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.address);
        V verdict = V::Admitted;
        auto ticket = gate->admit(s.address, verdict);
        EXPECT_EQ(verdict, s.verdict);
        EXPECT_EQ(ticket != nullptr, s.verdict == V::Admitted);
        if (ticket)
            held.push_back(ticket);
    }
    EXPECT_EQ(gate->waiting(), 5u);
    EXPECT_EQ(gate->waitingFrom("10.0.0.1"), 2u);
    EXPECT_EQ(gate->waitingFrom("10.0.0.4"), 0u);
    // A place given back (a login, a close) admits the next one.
    held.erase(held.begin());
    EXPECT_EQ(gate->waiting(), 4u);
    V verdict;
    EXPECT_NE(gate->admit("10.0.0.1", verdict), nullptr);
    EXPECT_EQ(gate->waiting(), 4u);  // the ticket just made went again at once
    held.clear();
    EXPECT_EQ(gate->waiting(), 0u);
    EXPECT_EQ(gate->waitingFrom("10.0.0.1"), 0u);
}

TEST(PeerGate, TicketsKeepTheGateAliveAndLimitsApplyToLaterAdmissions)
{
    auto gate = PeerGate::create(PeerGate::Limits{1, 1});
    PeerGate::Verdict verdict;
    std::shared_ptr<PeerGate::Ticket> ticket = gate->admit("a", verdict);
    ASSERT_NE(ticket, nullptr);
    gate->setLimits(PeerGate::Limits{0, 0});
    EXPECT_EQ(gate->admit("b", verdict), nullptr);
    EXPECT_EQ(verdict, PeerGate::Verdict::TotalFull);
    std::weak_ptr<PeerGate> weak = gate;
    gate.reset();
    EXPECT_FALSE(weak.expired());  // the listener went, a connection still waits
    ticket.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(ReverseAcceptFailure, Table)
{
    using F = ReverseLookupService::AcceptFailure;
    struct Case {
        int error;
        F failure;
    } cases[] = {
        {EMFILE, F::Resources},     {ENFILE, F::Resources},   {ENOBUFS, F::Resources},   {ENOMEM, F::Resources},
        {ECONNABORTED, F::Peer},    {EPROTO, F::Peer},        {ENETDOWN, F::Peer},       {EHOSTUNREACH, F::Peer},
        {EPERM, F::Peer},           {EBADF, F::Listener},     {EINVAL, F::Listener},     {ENOTSOCK, F::Listener},
        {EOPNOTSUPP, F::Listener},  {EFAULT, F::Listener},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReverseLookupService::classifyAcceptError(c.error), c.failure) << c.error;
}

TEST(ThreadStart, AFailedStartLeavesTheThreadEmptyAndSaysWhy)
{
    ThreadStart::failNext(1);
    std::thread t;
    std::string why;
    bool ran = false;
    EXPECT_FALSE(ThreadStart::start(t, [&] { ran = true; }, &why));
    EXPECT_FALSE(t.joinable());
    EXPECT_NE(why.find("thread"), std::string::npos) << why;
    ASSERT_TRUE(ThreadStart::start(t, [&] { ran = true; }));
    t.join();
    EXPECT_TRUE(ran);
}
