// TCPTransport against a socketpair or a loopback listener: framing through real
// sockets, partial reads, end of stream, refused frames with their log texts, close
// while threads are blocked, and the plain connect's refusals and time-outs.
#include "LogCapture.h"

#include "connection/MessageTypes.h"
#include "connection/TCPTransport.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A logged-in connection: frames of any size are taken.
struct Owner : TransportOwner {
    // Connection 7 is the number every expected log text below carries. Being logged in lifts the
    // before-login frame limit, which one test clears again.
    Owner()
    {
        connectionId = 7;
        loggedIn = true;
    }
};

// Shows how much the receive side holds for compressed and skipped bodies.
struct ProbedTransport : TCPTransport {
    using TCPTransport::TCPTransport;
    // Capacity rather than size, so a test still sees how much was reserved after the buffer was
    // emptied. This is how the tests show that a skipped or refused body was never held whole.
    uint32_t readBufferSize() const { return readBuffer.capacity(); }
};

// A transport on one end of a socketpair; the test writes raw bytes on `peer`.
struct PairFixture : ::testing::Test {
    // sv[0] belongs to the transport and sv[1] to the test. Several tests call TearDown and SetUp
    // again inside a loop to get a fresh pair and transport for each row, because a refused frame
    // ends the receive side.
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        transport = std::make_unique<ProbedTransport>(sv[0], nullptr, "hub", 17602, false);
        transport->setConnection(&owner);
        peer = sv[1];
    }
    void TearDown() override
    {
        // closePeer sets peer to -1, so a test that already closed its end is not closed twice
        // here.
        if (peer >= 0)
            ::close(peer);
    }
    void writePeer(const std::vector<uint8_t>& bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed end into an error return instead of a SIGPIPE
        // that would end the test process.
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void closePeer()
    {
        ::close(peer);
        peer = -1;
    }

    LogCapture log;
    Owner owner;
    std::unique_ptr<ProbedTransport> transport;
    int peer = -1;
};

// A frame is an 8-byte header (compressed size, then uncompressed size, each little-endian)
// followed by the body. The tests send raw bodies with a compressed size of 0 and LZ4 blocks with
// the block's length.
std::vector<uint8_t> frameBytes(uint32_t compressedSize, uint32_t uncompressedSize, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> f(8 + body.size());
    WireBytes::putLe32(f.data(), compressedSize);
    WireBytes::putLe32(f.data() + 4, uncompressedSize);
    std::copy(body.begin(), body.end(), f.begin() + 8);
    return f;
}

// The length field is set apart from the real size, so the two can disagree for refusal cases. For
// example, headerWithLength(5, 38) gives 38 bytes whose header announces 5 bytes after a 33-byte
// header, which is consistent.
std::vector<uint8_t> headerWithLength(uint32_t length, uint32_t size)
{
    std::vector<uint8_t> m(size, 0x5A);
    m[0] = MSG_DEVICE_INFO;
    MessageHeader::setLength(m.data(), length);
    return m;
}

TEST_F(PairFixture, ReadsAFrameDeliveredOneByteAtATime)
{
    std::vector<uint8_t> m = headerWithLength(5, 38);
    std::vector<uint8_t> f = frameBytes(0, 38, m);
    // One byte per send with a yield in between, so readMsg has to put the frame together from
    // many partial reads. It must do so without logging anything.
    std::thread writer([&] {
        for (uint8_t b : f) {
            ASSERT_EQ(::send(peer, &b, 1, MSG_NOSIGNAL), 1);
            std::this_thread::yield();
        }
    });
    MessagePtr got(transport->readMsg());
    writer.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(memcmp(got.get(), m.data(), m.size()), 0);
    EXPECT_EQ(log.count(), 0u);
}

// The name feeds SCOPED_TRACE. Level and text are compared with the last log line after the
// refusal.
struct Refused {
    const char* name;
    std::vector<uint8_t> bytes;
    wxLogLevel level;
    std::string text;
};

// Each case on a fresh pair: the bytes, then the end of the stream (a reader that waited
// for more would see the end instead of refusing), and the log line of the refusal.
void expectRefusalsOn(PairFixture& f, const std::vector<Refused>& cases)
{
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh pair per case: the previous case ended its transport's receive side.
        f.TearDown();
        f.SetUp();
        f.writePeer(c.bytes);
        ::shutdown(f.peer, SHUT_WR);
        EXPECT_EQ(f.transport->readMsg(), nullptr);
        auto lines = f.log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, c.level);
        EXPECT_EQ(lines.back().text, c.text);
    }
}

TEST_F(PairFixture, RefusedFramesEndTheReceiveSideWithTheirLogText)
{
    // 133 bytes with a length of 100 is a consistent message (33 + 100). Its LZ4 block is the base
    // for the broken and short-block cases.
    std::vector<uint8_t> m = headerWithLength(100, 133);
    std::vector<uint8_t> block(LZ4_compressBound(133));
    block.resize(size_t(LZ4_compress_default(reinterpret_cast<char*>(m.data()), reinterpret_cast<char*>(block.data()),
                                             133, int(block.size()))));
    std::vector<uint8_t> broken = block;
    // Overwriting the first byte spoils the block. Its decode result is taken from the same LZ4
    // call, so the expected text carries whatever code LZ4 gives instead of a fixed number.
    broken[0] = 0xFF;
    std::vector<uint8_t> scratch(200);
    const int brokenResult = LZ4_decompress_safe(reinterpret_cast<char*>(broken.data()),
                                                 reinterpret_cast<char*>(scratch.data()), int(broken.size()), 133);
    const std::string blockSize = std::to_string(block.size());
    // An LZ4 block of only the first 20 bytes of a header, as literals.
    std::vector<uint8_t> cutHeader = {0xF0, 20 - 15};
    // The block is 2 + 20 = 22 bytes, the 22 in the expected text, and it expands to fewer bytes
    // than the 33-byte header.
    cutHeader.insert(cutHeader.end(), m.begin(), m.begin() + 20);
    // The refusal text reads (announced size:block size:LZ4 result). For example,
    // blockShorterThanAnnounced gives (150:blockSize:133) because the block expands to 133 bytes
    // where the frame announced 150. A compressed or uncompressed size above 52428800 is refused
    // from the frame header alone, and two zero sizes count as a graceful disconnect.
    const std::vector<Refused> cases = {
        {"compressedTooBig", frameBytes(52428801, 33, {}), wxLOG_Error,
         "Data stream corruption, compressedSize=52428801, uncompressedSize=33"},
        {"uncompressedTooBig", frameBytes(0, 0xFFFFFFFF, {}), wxLOG_Error,
         "Data stream corruption, compressedSize=0, uncompressedSize=4294967295"},
        {"bothZero", frameBytes(0, 0, {}), wxLOG_Message, "Connection 7 remotely disconnected gracefully (rx)"},
        {"bodyShorterThanLength", frameBytes(0, 40, headerWithLength(100, 40)), wxLOG_Error,
         "Data stream corruption, compressedSize=0, uncompressedSize=40"},
        {"badBlock", frameBytes(uint32_t(broken.size()), 133, broken), wxLOG_Error,
         "Message decompression error (133:" + blockSize + ":" + std::to_string(brokenResult) + ")"},
        {"blockShorterThanAnnounced", frameBytes(uint32_t(block.size()), 150, block), wxLOG_Error,
         "Message decompression error (150:" + blockSize + ":133)"},
        // A block larger than any LZ4 block of 100 bytes: refused before its body is read.
        {"blockLargerThanItsMessageCouldMake", frameBytes(1 << 20, 100, {}), wxLOG_Error,
         "Data stream corruption, compressedSize=1048576, uncompressedSize=100"},
        // A large block whose start yields no header cannot be judged, nor resynchronised.
        {"largeBlockWithoutAHeader", frameBytes(uint32_t(cutHeader.size()), MAX_MESSAGE_SIZE, cutHeader), wxLOG_Error,
         "Message decompression error (52428800:22:-1)"},
        // A skipped body still has to arrive whole; its end is the stream's.
        {"skippedBodyCutShort", frameBytes(0, MAX_MESSAGE_SIZE, headerWithLength(0, 1000)), wxLOG_Message,
         "Connection 7 remotely disconnected gracefully (rx)"},
    };
    expectRefusalsOn(*this, cases);
}

std::vector<uint8_t> compressBlock(const std::vector<uint8_t>& m)
{
    // The buffer is sized to LZ4's worst case for the input, then shrunk to the length
    // LZ4_compress_default returns.
    std::vector<uint8_t> block(static_cast<size_t>(LZ4_compressBound(int(m.size()))));
    block.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(m.data()),
                                             reinterpret_cast<char*>(block.data()), int(m.size()), int(block.size()))));
    return block;
}

// A message of `size` bytes of `type`, filled with one letter (so it compresses well).
std::vector<uint8_t> filledMessage(uint8_t type, uint32_t size)
{
    std::vector<uint8_t> m(size, 'A');
    memset(m.data(), 0, MESSAGE_HEADER_SIZE);
    m[0] = type;
    // The length field excludes the header, so the total is length + MESSAGE_HEADER_SIZE. For
    // instance, filledMessage(t, 70033) announces 70000.
    MessageHeader::setLength(m.data(), size - MESSAGE_HEADER_SIZE);
    return m;
}

// A message larger than its type may be (a 50 MB notice) is read past in chunks, never
// held whole nor decompressed, and does not close the connection: the next message on
// the stream arrives intact.
TEST_F(PairFixture, LargeMessagesWithoutBulkDataAreSkippedAndTheStreamGoesOn)
{
    const uint32_t big = MAX_MESSAGE_SIZE;
    // 70033 is 33 header bytes plus 70000, above the 65536 limit the log text names for its type.
    const uint32_t listSize = 70033;  // a reverse-client list of 70,000 bytes
    std::vector<uint8_t> notice = filledMessage(MSG_SERVER_NOTICE, big);
    const std::vector<uint8_t> noticeBlock = compressBlock(notice);
    std::vector<uint8_t> unknown = filledMessage(200, listSize);
    // Random bytes do not shrink: the block is longer than the message, its header lies
    // behind the literal run's length bytes.
    std::mt19937 rng(3);
    // Fixed seed 3, so the block and its size are the same on every run.
    for (uint32_t i = MESSAGE_HEADER_SIZE; i < listSize; ++i)
        unknown[i] = uint8_t(rng());
    const std::vector<uint8_t> unknownBlock = compressBlock(unknown);
    // Confirms the premise of the comment above: the block really is longer than its message.
    ASSERT_GT(unknownBlock.size(), unknown.size());
    // 65537 bytes in all with a length of 65537 - 33, so this type-16 record is exactly one byte
    // over kSmallMessageMax.
    const std::vector<uint8_t> record = headerWithLength(FrameCodec::kSmallMessageMax - MESSAGE_HEADER_SIZE + 1,
                                                         FrameCodec::kSmallMessageMax + 1);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string logged;
    } rows[] = {
        {"raw notice of 50 MB", frameBytes(0, big, notice),
         "Connection 7 skipped a message of type 24 and 52428800 bytes (at most 65536 for its type)"},
        {"compressed notice of 50 MB", frameBytes(uint32_t(noticeBlock.size()), big, noticeBlock),
         "Connection 7 skipped a message of type 24 and 52428800 bytes (at most 65536 for its type)"},
        {"raw reverse-client list", frameBytes(0, listSize, filledMessage(MSG_LIST_REVERSE_CLIENTS_ACK, listSize)),
         "Connection 7 skipped a message of type 65 and 70033 bytes (at most 65536 for its type)"},
        {"compressed unknown type", frameBytes(uint32_t(unknownBlock.size()), listSize, unknownBlock),
         "Connection 7 skipped a message of type 200 and 70033 bytes (at most 65536 for its type)"},
        {"device record one byte too long", frameBytes(0, uint32_t(record.size()), record),
         "Connection 7 skipped a message of type 16 and 65537 bytes (at most 65536 for its type)"},
    };
    // Frees the 50 MB message: frameBytes copied it into the rows, and noticeBlock is a separate
    // buffer.
    notice = {};
    // A 38-byte message sent after each skipped one. It must come back intact as the first message
    // readMsg returns.
    const std::vector<uint8_t> next = headerWithLength(5, 38);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        // The writer runs on its own thread: a 50 MB frame overfills the socket buffer, and
        // writing from the test thread would block before readMsg could drain it.
        std::thread writer([&] {
            writePeer(r.bytes);
            writePeer(frameBytes(0, uint32_t(next.size()), next));
        });
        // The skipped frame never comes out of readMsg. Only the following message is returned, so
        // the read that succeeds is the one after the skip.
        MessagePtr got(transport->readMsg());
        if (!got)
            transport->close();  // lets the writer go
        writer.join();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(got.get(), got.get() + next.size()), next);
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, wxLOG_Warning);
        EXPECT_EQ(lines.back().text, r.logged);
        // Never the whole body: at most a chunk, or the start of a block up to its header.
        EXPECT_LE(transport->readBufferSize(),
                  std::max(Transport::kSkipChunk, FrameCodec::headerReach(MAX_MESSAGE_SIZE)));
    }
}

// A peer that repeats them gets one line at once and a count when the stream ends.
TEST_F(PairFixture, SkippedMessagesAreLoggedOnceAndCounted)
{
    // One byte over the small-message limit. Five copies are followed by a header-only message of
    // length 0.
    const uint32_t size = FrameCodec::kSmallMessageMax + 1;
    const std::vector<uint8_t> oversized = frameBytes(0, size, filledMessage(MSG_LIST_REVERSE_CLIENTS_ACK, size));
    const std::vector<uint8_t> pong = headerWithLength(0, MESSAGE_HEADER_SIZE);
    std::thread writer([&] {
        for (int i = 0; i < 5; ++i)
            writePeer(oversized);
        writePeer(frameBytes(0, uint32_t(pong.size()), pong));
        ::shutdown(peer, SHUT_WR);
    });
    // The first read skips all five oversized frames and returns the small message. The second
    // read then meets the end of the stream.
    MessagePtr got(transport->readMsg());
    if (!got)
        transport->close();  // lets the writer go
    writer.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(transport->readMsg(), nullptr);
    EXPECT_EQ(transport->readEnded(), Transport::ReadEnd::ClosedByPeer);
    std::vector<std::string> skips;
    for (const auto& l : log.lines())
        if (l.text.find("skipped") != std::string::npos)
            skips.push_back(l.text);
    // The first skip gets its full line, and the other four are summed up in a single line once
    // the stream has ended.
    EXPECT_EQ(skips, (std::vector<std::string>{
                         "Connection 7 skipped a message of type 65 and 65537 bytes (at most 65536 for its type)",
                         "Connection 7 skipped 4 more messages larger than their type may be"}));
}

TEST_F(PairFixture, LargeTransferAnswersAndSmallRecordsStillArrive)
{
    // Transfer and bind answers of 4 MB and 1 MB are above the small limit but taken whole. A
    // device record of exactly kSmallMessageMax is still taken, so the limit is inclusive.
    const struct {
        uint8_t type;
        uint32_t size;
    } rows[] = {
        {MSG_BULK_INT_TRANSFER_ACK, 4u << 20},
        {MSG_BIND_ACK, 1u << 20},
        {MSG_DEVICE_INFO, FrameCodec::kSmallMessageMax},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.type));
        TearDown();
        SetUp();
        std::vector<uint8_t> m = headerWithLength(r.size - MESSAGE_HEADER_SIZE, r.size);
        m[0] = r.type;
        std::thread writer([&] { writePeer(frameBytes(0, r.size, m)); });
        MessagePtr got(transport->readMsg());
        writer.join();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(memcmp(got.get(), m.data(), m.size()), 0);
    }
}

TEST_F(PairFixture, EndOfStreamInsideABodyIsAGracefulDisconnect)
{
    // The frame announces 100 raw bytes, but only 50 arrive before the peer closes. This is logged
    // as a graceful disconnect, not as corruption.
    std::vector<uint8_t> f = frameBytes(0, 100, std::vector<uint8_t>(50));
    writePeer(f);
    closePeer();
    EXPECT_EQ(transport->readMsg(), nullptr);
    EXPECT_TRUE(log.has(wxLOG_Message, "Connection 7 remotely disconnected gracefully (rx)"));
}

TEST_F(PairFixture, ReceiveFailuresAreSilentOnceTheSendSideEnded)
{
    // The send side is marked ended, so the receive failure caused by the closed peer must log
    // nothing.
    owner.sendEnded = true;
    closePeer();
    EXPECT_EQ(transport->readMsg(), nullptr);
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(PairFixture, SendFailureLogsTheErrorUnlessTheReceiveSideEnded)
{
    closePeer();
    WorkBuffer frame;
    // A header-only ping. Error 32 in the expected text is EPIPE, from writing to the closed peer.
    MessagePtr m(MessageHeader::allocate(MSG_PING, 0));
    EXPECT_FALSE(transport->sendMsg(m.get(), frame));
    EXPECT_TRUE(log.has(wxLOG_Message, "Connection 7 sending msg didnt complete due to error 32, Broken pipe"));
    // Once the receive side has ended, the same send failure is no longer logged.
    owner.receiveEnded = true;
    const size_t before = log.count();
    EXPECT_FALSE(transport->sendMsg(m.get(), frame));
    EXPECT_EQ(log.count(), before);
}

TEST_F(PairFixture, TooBigMessageIsRefusedAndMarksTheError)
{
    // Only the 33 header bytes exist, yet the header announces 52428801 in all. sendMsg must
    // refuse from the header alone, without reading the body.
    std::vector<uint8_t> m(MESSAGE_HEADER_SIZE);
    MessageHeader::setLength(m.data(), MAX_MESSAGE_SIZE + 1 - MESSAGE_HEADER_SIZE);
    WorkBuffer frame;
    EXPECT_FALSE(transport->sendMsg(m.data(), frame));  // not freed: it stays the caller's
    // Refusing a message too big to send also sets the owner's error flag.
    EXPECT_TRUE(owner.error);
    EXPECT_TRUE(log.has(wxLOG_Error, "Msg too big (52428801 bytes) to send!"));
}

// Before its hello a peer may send what a login needs and no more, counted on the
// expanded size: a frame that announces more ends the stream before anything is
// allocated for it. After the hello the same frame is taken.
TEST_F(PairFixture, FramesLargerThanALoginNeedsEndTheStreamBeforeTheHello)
{
    // The before-login limit is 65536, per the expected text. Rows at exactly the limit are taken,
    // while one byte more, raw or compressed, and a compressed 50 MB frame are refused.
    const uint32_t max = FrameCodec::kBeforeLoginMax;
    const std::vector<uint8_t> bulk = filledMessage(MSG_BULK_INT_TRANSFER_ACK, MAX_MESSAGE_SIZE);
    const std::vector<uint8_t> bulkBlock = compressBlock(bulk);
    const std::vector<uint8_t> justOver = filledMessage(200, max + 1);
    const std::vector<uint8_t> justOverBlock = compressBlock(justOver);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t announced;  // 0: taken
    } rows[] = {
        {"raw, as large as a login may be", frameBytes(0, max, filledMessage(200, max)), 0},
        {"compressed, as large as a login may be",
         frameBytes(uint32_t(compressBlock(filledMessage(200, max)).size()), max, compressBlock(filledMessage(200, max))),
         0},
        {"raw, one byte more", frameBytes(0, max + 1, justOver), max + 1},
        {"compressed, one byte more", frameBytes(uint32_t(justOverBlock.size()), max + 1, justOverBlock), max + 1},
        {"compressed transfer answer of 50 MB", frameBytes(uint32_t(bulkBlock.size()), MAX_MESSAGE_SIZE, bulkBlock),
         MAX_MESSAGE_SIZE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        // Cleared for every row because owner outlives SetUp, so each frame arrives ahead of a
        // login.
        owner.loggedIn = false;
        const size_t linesBefore = log.count();
        std::thread writer([&] {
            ::send(peer, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
            ::shutdown(peer, SHUT_WR);
        });
        MessagePtr got(transport->readMsg());
        if (!got)
            transport->close();  // lets the writer go
        writer.join();
        if (r.announced == 0) {
            EXPECT_NE(got, nullptr);
            EXPECT_EQ(log.count(), linesBefore);
            continue;
        }
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(transport->readEnded(), Transport::ReadEnd::Failed);
        // Zero capacity shows the refusal came from the frame header before any buffer was
        // reserved for the body.
        EXPECT_EQ(transport->readBufferSize(), 0u) << "nothing allocated for the body";
        ASSERT_EQ(log.count(), linesBefore + 1);
        EXPECT_EQ(log.lines().back().level, wxLOG_Warning);
        EXPECT_EQ(log.lines().back().text, "Connection 7 sent a frame of " + std::to_string(r.announced) +
                                               " bytes before its login (at most 65536), closing");
    }

    // The same 50 MB compressed frame that was refused before the login is taken once loggedIn is
    // set.
    TearDown();
    SetUp();
    owner.loggedIn = true;
    std::thread writer([&] { writePeer(frameBytes(uint32_t(bulkBlock.size()), MAX_MESSAGE_SIZE, bulkBlock)); });
    MessagePtr got(transport->readMsg());
    if (!got)
        transport->close();
    writer.join();
    ASSERT_NE(got, nullptr) << "taken after the hello";
    EXPECT_EQ(MessageHeader::totalSize(got.get()), MAX_MESSAGE_SIZE);
}

// A large frame waits for room in the budget of all connections and is read once the
// frame before it is handed on; a close ends the wait.
TEST_F(PairFixture, LargeFrameWaitsForTheBudgetOfAllConnections)
{
    // An 8 MB budget for all connections. Another connection's charge takes 6 MB, leaving 2 MB,
    // which is less than the 4 MB answer needs.
    ReceiveBudget budget(8u << 20);
    transport->setReceiveBudget(budget);
    ReceiveBudget::Charge other(budget);
    ASSERT_TRUE(other.growTo(6u << 20, [] { return false; }));
    const std::vector<uint8_t> answer = filledMessage(MSG_BULK_INT_TRANSFER_ACK, 4u << 20);
    std::thread writer([&] { writePeer(frameBytes(0, uint32_t(answer.size()), answer)); });
    auto got = std::async(std::launch::async, [&] { return MessagePtr(transport->readMsg()); });
    // Spins until the transport reports that it is waiting for room in the budget.
    while (!owner.receiveWaiting.load())
        std::this_thread::sleep_for(1ms);
    // Still blocked 100 ms later, while the other charge holds its 6 MB.
    EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout);
    // Releasing the 6 MB leaves room for the 4 MB frame, so the read goes on and completes.
    other.release();
    MessagePtr m = got.get();
    writer.join();
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(owner.receiveWaiting.load());
    EXPECT_EQ(budget.held(), 0u) << "the charge ends when the message is handed on";

    // The same 6 MB are taken again to block a second read, which this time is ended by a close
    // instead of a release.
    ASSERT_TRUE(other.growTo(6u << 20, [] { return false; }));
    const std::vector<uint8_t> bytes = frameBytes(0, uint32_t(answer.size()), answer);
    // The send result is ignored, since the close may cut the write short.
    std::thread again([&] { ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    auto closed = std::async(std::launch::async, [&] { return MessagePtr(transport->readMsg()); });
    while (!owner.receiveWaiting.load())
        std::this_thread::sleep_for(1ms);
    transport->close();
    EXPECT_EQ(closed.get(), nullptr);
    again.join();
    EXPECT_EQ(transport->readEnded(), Transport::ReadEnd::ClosedHere);
    // Only the other charge's 6 MB remain: the read that was ended while waiting holds nothing in
    // the budget.
    EXPECT_EQ(budget.held(), 6u << 20);
}

TEST_F(PairFixture, StopReceiveEndsAReadBeforeItsBytesArrive)
{
    // With stopReceive set and nothing written by the peer, readExactly returns 0 instead of
    // blocking.
    owner.stopReceive = true;
    uint8_t buf[4];
    EXPECT_EQ(transport->readExactly(buf, 4), 0);
}

TEST_F(PairFixture, CloseWakesABlockedReaderAndKeepsTheDescriptorUntilReleased)
{
    // Nothing is written to the peer, so this reader blocks until close() ends it.
    auto reader = std::async(std::launch::async, [&] { return transport->readMsg(); });
    // The reader may or may not be inside recv yet; close() must end it either way.
    EXPECT_FALSE(transport->isClosed());
    transport->close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), nullptr);
    EXPECT_TRUE(transport->isClosed());
    const int fd = transport->getFd();
    ASSERT_NE(fd, -1);
    // F_GETFD succeeds only on an open descriptor.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // still ours until the owner releases it
    transport->releaseDescriptor();
    EXPECT_EQ(transport->getFd(), -1);
    transport->releaseDescriptor();  // a second release closes nothing
}

TEST(TCPTransport, ChoosesReceiveFlagsByKernelVersion)
{
    // The rows fix the threshold at kernel 5.10: 5.1 gets no flags, while 5.10 and 6.1 get
    // MSG_WAITALL.
    EXPECT_EQ(TCPTransport::recvFlagsFor(5, 1), 0);
    EXPECT_EQ(TCPTransport::recvFlagsFor(5, 10), MSG_WAITALL);
    EXPECT_EQ(TCPTransport::recvFlagsFor(6, 1), MSG_WAITALL);
}

// recv() that fails with ENOBUFS a given number of times before reading.
class NoBuffersTransport : public TCPTransport {
public:
    // A 1 ms sleep between ENOBUFS retries keeps the sixteen calls fast.
    NoBuffersTransport(int fd, int failures) : TCPTransport(fd, nullptr, "hub", 1, false), left(failures)
    {
        enobufsSleepMs = 1;
    }
    int calls = 0;

protected:
    // Every call is counted. The first `left` calls fail with ENOBUFS, and the rest go to the real
    // recv.
    ssize_t systemRecv(int s, void* b, size_t n, int f) override
    {
        ++calls;
        if (left > 0) {
            --left;
            errno = ENOBUFS;
            return -1;
        }
        return TCPTransport::systemRecv(s, b, n, f);
    }

private:
    int left;
};

TEST(TCPTransport, RecvRetriesNoBuffersFifteenTimes)
{
    LogCapture log;
    const std::string text = "tcp recv unable to allocate buffer, you are running out of resources!";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::send(sv[1], "abcd", 4, 0), 4);
    uint8_t buf[4];
    {
        // Fifteen failures are still retried: the sixteenth call reads the 4 waiting bytes.
        NoBuffersTransport t(sv[0], 15);
        EXPECT_EQ(t.recv(buf, 4), 4);
        EXPECT_EQ(t.calls, 16);
        // Releases sv[0] from this transport before the second one takes the same socket.
        t.releaseDescriptor();
    }
    {
        // Sixteen failures use up every try: recv gives up after 16 calls with -1 and errno left
        // at ENOBUFS.
        NoBuffersTransport t(sv[0], 16);
        errno = 0;
        EXPECT_EQ(t.recv(buf, 4), -1);
        EXPECT_EQ(errno, ENOBUFS);
        EXPECT_EQ(t.calls, 16);
    }
    size_t n = 0;
    for (const auto& l : log.lines())
        n += l.level == wxLOG_Error && l.text == text;
    // Thirty error lines across both runs.
    EXPECT_EQ(n, 30u);
    ::close(sv[1]);
}

// ---- loopback -------------------------------------------------------------------

struct Listener {
    // Port 0 in the zeroed address lets the kernel pick a free loopback port, which getsockname
    // then reads back.
    explicit Listener(int backlog = 16)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener()
    {
        for (int f : fillers)
            ::close(f);
        ::close(fd);
    }
    // Fills the accept queue so that a further connect hangs without an answer.
    void fill()
    {
        // Four non-blocking connects fill the accept queue of a listener with backlog 0. Their
        // results are ignored because a non-blocking connect returns while still in progress.
        for (int i = 0; i < 4; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port));
            ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers.push_back(s);
        }
    }
    int fd;
    int port;
    std::vector<int> fillers;
};

// The port was just bound and is freed on return, so nothing listens there and a connect to it is
// refused.
int closedPort()
{
    Listener l;
    return l.port;  // closed again when `l` goes
}

TEST(TCPTransportConnect, ConnectsAndFramesMessagesBothWays)
{
    LogCapture log;
    Listener l;
    // A descriptor of -1 means not yet connected. connectPlain returns an empty string on success
    // and the error text otherwise.
    TCPTransport client(-1, nullptr, "127.0.0.1", l.port, false);
    EXPECT_TRUE(client.isClosed());
    ASSERT_EQ(client.connectPlain(), "");
    EXPECT_FALSE(client.isClosed());
    int s = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(s, 0);
    TCPTransport server(s, nullptr, "peer", 0, false);
    EXPECT_EQ(client.getPeerAddressString(), "127.0.0.1");

    // Sizes around the compression limit, random and big, sent from a thread so a
    // large frame cannot fill the socket and stall the test.
    std::vector<uint32_t> sizes = {33, 384, 385, 4096, 65536, 1u << 20};
    std::vector<MessagePtr> sent;
    for (uint32_t total : sizes) {
        // allocate takes the length after the 33-byte header, so each message totals exactly
        // `total` bytes.
        MessagePtr m(MessageHeader::allocate(MSG_BULK_INT_TRANSFER, total - 33));
        for (uint32_t i = 33; i < total; ++i)
            m.get()[i] = uint8_t(total == 4096 ? (i * 2654435761u) >> 24 : i % 7);
        sent.push_back(std::move(m));
    }
    std::thread sender([&] {
        WorkBuffer frame;
        for (const MessagePtr& m : sent) {
            // sendMsg is given a malloc'd copy, since it may free what it sends. The original
            // stays in `sent` for comparison.
            uint8_t* copy = static_cast<uint8_t*>(malloc(MessageHeader::totalSize(m.get())));
            memcpy(copy, m.get(), MessageHeader::totalSize(m.get()));
            ASSERT_TRUE(client.sendMsg(copy, frame));
        }
    });
    for (const MessagePtr& m : sent) {
        MessagePtr got(server.readMsg());
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(MessageHeader::totalSize(got.get()), MessageHeader::totalSize(m.get()));
        EXPECT_EQ(memcmp(got.get(), m.get(), MessageHeader::totalSize(m.get())), 0);
    }
    sender.join();
    EXPECT_EQ(log.count(), 0u);
}

TEST(TCPTransportConnect, RefusedConnectNamesHostAndPort)
{
    const int port = closedPort();
    TCPTransport t(-1, nullptr, "127.0.0.1", port, false);
    // On refusal, the text names host and port as given, and no descriptor or peer address
    // remains.
    EXPECT_EQ(t.connectPlain(), wxString::Format("Could not connect to 127.0.0.1:%d", port));
    EXPECT_EQ(t.getFd(), -1);
    EXPECT_EQ(t.getPeerAddressString(), "");
}

TEST(TCPTransportConnect, MacAddressHostIsNotResolved)
{
    LogCapture log;
    // A host in MAC form is refused before resolving, with the getaddrinfo-style error text and a
    // log line.
    TCPTransport t(-1, nullptr, "00:1a:2b:3c:4d:5e", 17602, false);
    EXPECT_EQ(t.connectPlain(), "Error 'MAC error' getaddrinfo failed for 00:1a:2b:3c:4d:5e:17602");
    EXPECT_TRUE(log.has(wxLOG_Message, "Looking up server by MAC not yet supported on this platform"));
}

TEST(TCPTransportConnect, BracketedIPv6HostIsResolvedWithoutBrackets)
{
    // Brackets are stripped only for the resolver. The connect error below still shows the host as
    // given.
    EXPECT_EQ(hostForResolver("[::1]"), "::1");
    EXPECT_EQ(hostForResolver("10.0.0.1"), "10.0.0.1");
    const int port = closedPort();
    TCPTransport t(-1, nullptr, "[127.0.0.1]", port, false);
    // Resolves (no getaddrinfo error) and keeps the brackets in the text.
    EXPECT_EQ(t.connectPlain(), wxString::Format("Could not connect to [127.0.0.1]:%d", port));
}

TEST(TCPTransportConnect, SilentListenerTimesOut)
{
    // A full queue on a backlog-0 listener leaves the connect unanswered until the 300 ms timeout.
    // The 250 ms lower bound allows for timer slack.
    Listener l(0);
    l.fill();
    TCPTransport t(-1, nullptr, "127.0.0.1", l.port, false);
    t.connectTimeoutMs = 300;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.connectPlain(), wxString::Format("Could not connect to 127.0.0.1:%d", l.port));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(t.getFd(), -1);
}

TEST(TCPTransportConnect, CloseEndsAConnectInProgress)
{
    Listener l(0);
    l.fill();
    TCPTransport t(-1, nullptr, "127.0.0.1", l.port, false);
    t.connectTimeoutMs = 60000;  // far beyond the wait below: only the close can end it
    auto connecting = std::async(std::launch::async, [&] { return t.connectPlain(); });
    // Close once the socket exists, i.e. while the connect waits for an answer.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits at most 10 s for connectPlain to create its socket.
    while (t.getFd() == -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(t.getFd(), -1);
    auto start = std::chrono::steady_clock::now();
    t.close();
    ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
    // The close must end the wait long before the 60 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(connecting.get(), wxString::Format("Could not connect to 127.0.0.1:%d", l.port));
    EXPECT_EQ(t.getFd(), -1);
}

TEST(ConnectWithTimeout, ResultCodes)
{
    Listener open;
    int fd = -1;
    const std::string openPort = std::to_string(open.port);
    // On success the descriptor comes back in blocking mode, as the O_NONBLOCK check below shows.
    ASSERT_EQ(connectWithTimeout(&fd, "127.0.0.1", openPort.c_str(), ConnectProtocol::Tcp, 7000), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);

    fd = -1;
    const std::string refused = std::to_string(closedPort());
    // Refusal and timeout give the same negative code, and fd stays -1 in both cases.
    EXPECT_EQ(connectWithTimeout(&fd, "127.0.0.1", refused.c_str(), ConnectProtocol::Tcp, 7000), -0x0044);
    EXPECT_EQ(fd, -1);

    Listener full(0);
    full.fill();
    const std::string fullPort = std::to_string(full.port);
    EXPECT_EQ(connectWithTimeout(&fd, "127.0.0.1", fullPort.c_str(), ConnectProtocol::Tcp, 200), -0x0044);
    EXPECT_EQ(fd, -1);

    // A port string that is not a number gives a different code from the refused and timed-out
    // connects.
    EXPECT_EQ(connectWithTimeout(&fd, "127.0.0.1", "not-a-port", ConnectProtocol::Tcp, 200), -0x0052);
}

}  // namespace
