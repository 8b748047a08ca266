/*
 * Frames outgoing messages and reads incoming frames for one connection, over a plain socket or
 * TLS; each write and read picks send/recv or sslWrite/sslRead by the ssl flag. Sending encodes
 * through FrameCodec and writes until every byte is out, logging a failure only when neither a
 * local close nor the receive side has already explained it. Reading goes readMsg → readPrefix →
 * readRawFrame or readCompressedFrame → readBody → readExactly, and each frame holds a
 * ReceiveBudget charge until its message is handed on. readEnd records how the stream ended, and
 * skipLog throttles the warnings about oversized messages that are skipped.
 */
#include "connection/Transport.h"
#include "app/ThreadLog.h"

#include "app/LocalApplication.h"

#include <wx/log.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// compressionLimit comes from the configuration (default 384) only when there is an application;
// without one it keeps the member's own initial value.
Transport::Transport(LocalApplication* app, const wxString& h, int p, bool s, bool byPeer)
    : host(h), port(p), ssl(s), openedByPeer(byPeer), application(app)
{
    if (application)
        compressionLimit = uint32_t(application->getConfigLong("/Transport/CompressionLimit", 384));
}

// Returns 0 when no owner is attached, so log lines still format.
int Transport::connectionIdForLog() const
{
    const TransportOwner* owner = getConnection();
    return owner ? int(owner->connectionId.load(std::memory_order_acquire)) : 0;
}

// Lines about a connection this side dialled always pass; for a connection the peer opened, the
// application's reversePeerLog decides, keyed by the kind of line and the host.
bool Transport::admitPeerLine(const char* kind, wxLogLevel level)
{
    if (!openedByPeer || !application)
        return true;
    return application->reversePeerLog.admit(wxString::Format("%s (reverse peer %s)", kind, host), level);
}

// Each of these flag readers answers false when no owner is attached.
bool Transport::receiveEnded() const
{
    const TransportOwner* owner = getConnection();
    return owner && owner->receiveEnded.load(std::memory_order_acquire);
}

bool Transport::sendEnded() const
{
    const TransportOwner* owner = getConnection();
    return owner && owner->sendEnded.load(std::memory_order_acquire);
}

bool Transport::stopReceiveSet() const
{
    const TransportOwner* owner = getConnection();
    return owner && owner->stopReceive.load(std::memory_order_acquire);
}

// A result of 0 is a graceful close whatever errno holds. Otherwise errno picks the wording, e.g.
// result -1 with ECONNRESET on "rx" gives "Connection 7 remotely disconnected abruptly (rx)". An
// errno of 0 means the call failed without setting errno.
wxString Transport::streamFailureText(int result, int savedErrno, const char* side, const char* action)
{
    const int id = connectionIdForLog();
    if (result == 0)
        return wxString::Format("Connection %d remotely disconnected gracefully (%s)", id, side);
    switch (savedErrno) {
    case ECONNRESET:
        return wxString::Format("Connection %d remotely disconnected abruptly (%s)", id, side);
    case EINTR:
        return wxString::Format("Connection %d socket closed (%s)", id, side);
    case 0:
        return wxString::Format("Connection %d closed (%s)", id, side);
    default:
        // On a TLS stream errno says little ("Input/output error"); the library knows why.
        return wxString::Format("Connection %d %s didnt complete due to error %d, %s", id, action,
                                ssl ? getLastSSLError() : savedErrno,
                                ssl ? getLastSSLErrorText() : wxString(strerror(savedErrno)));
    }
}

// TooBig also raises the owner's error flag; every other non-Ok status is reported as out of
// memory. Returns false so callers can return its result directly.
bool Transport::refuseToFrame(FrameCodec::EncodeStatus status, uint64_t total)
{
    if (status == FrameCodec::EncodeStatus::TooBig) {
        if (TransportOwner* owner = getConnection())
            owner->error.store(true, std::memory_order_release);
        zkLogError("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(total));
    } else {
        zkLogError("Connection %d out of memory framing a message of %u bytes", connectionIdForLog(),
                   unsigned(total));
    }
    return false;
}

// Always returns false, so a send path can end with `return writeFailed(...)`.
bool Transport::writeFailed(int result, int savedErrno)
{
    // Once the receive side has ended, it has already logged the cause; a close this
    // side began is no failure.
    if (!receiveEnded() && !isClosing() && !waitingClosed() && admitPeerLine("Connections ended", wxLOG_Message))
        zkLogMessage("%s", streamFailureText(result, savedErrno, "tx", "sending msg"));
    return false;
}

// Writes the frame in as many calls as it takes: e.g. a 1000-byte frame whose first write takes
// 600 continues from offset 600 with 400 left. The message is freed only after the whole frame is
// out; on an encoding or write failure it returns false without freeing it.
bool Transport::sendMsg(uint8_t* message, WorkBuffer& frame)
{
    uint32_t frameSize = 0;
    uint64_t total = 0;
    const FrameCodec::EncodeStatus status = FrameCodec::encode(message, compressionLimit, frame, frameSize, total);
    if (status != FrameCodec::EncodeStatus::Ok)
        return refuseToFrame(status, total);

    uint32_t sent = 0;
    while (sent < frameSize) {
        // Cleared so that writeFailed sees only this call's errno, and 0 when the write set none.
        errno = 0;
        int r = ssl ? sslWrite(frame.data() + sent, frameSize - sent) : send(frame.data() + sent, frameSize - sent);
        if (r > 0) {
            sent += uint32_t(r);
            continue;
        }
        return writeFailed(r, errno);
    }
    MessageHeader::freeMessage(message);
    return true;
}

// The buffers in `b` are reused across calls. prefixes and bodies grow to `count` but never
// shrink, and iov is rebuilt each time. Every message is framed before anything is written, so a
// framing failure in any of them sends nothing. The messages are not freed here.
bool Transport::sendMsgs(uint8_t* const* messages, size_t count, SendBuffers& b)
{
    b.iov.clear();
    if (b.prefixes.size() < count)
        b.prefixes.resize(count);
    while (b.bodies.size() < count)
        b.bodies.push_back(std::make_unique<WorkBuffer>());
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* body = nullptr;
        uint32_t bodySize = 0;
        uint64_t total = 0;
        const FrameCodec::EncodeStatus status = FrameCodec::encodeParts(
            messages[i], compressionLimit, *b.bodies[i], b.prefixes[i].data(), body, bodySize, total);
        if (status != FrameCodec::EncodeStatus::Ok)
            return refuseToFrame(status, total);
        // Each message adds two entries, its prefix and then its body, so the frames reach the
        // stream whole and in order.
        b.iov.push_back({b.prefixes[i].data(), FRAME_PREFIX_SIZE});
        b.iov.push_back({const_cast<uint8_t*>(body), bodySize});
    }
    errno = 0;
    const int r = sendVectors(b.iov);
    // sendVectors returns 1 only when every vector was written completely.
    return r > 0 ? true : writeFailed(r, errno);
}

// Writes the vectors one after another, each in as many calls as needed, and returns the first
// result of 0 or less. It returns 1 after all are out, including when iov is empty.
int Transport::sendVectors(std::vector<struct iovec>& iov)
{
    for (const struct iovec& v : iov) {
        const uint8_t* p = static_cast<const uint8_t*>(v.iov_base);
        uint32_t sent = 0;
        while (sent < v.iov_len) {
            errno = 0;
            const uint32_t left = uint32_t(v.iov_len - sent);
            int r = ssl ? sslWrite(p + sent, left) : send(p + sent, left);
            if (r <= 0)
                return r;
            sent += uint32_t(r);
        }
    }
    return 1;
}

// Reads until `count` bytes have arrived. It returns 0 on end of stream, on a stop request or when
// a close has begun, and it returns a negative result for a failed read. The byte count it returns
// is clamped to INT32_MAX because count is unsigned and the result is an int.
int Transport::readExactly(uint8_t* buffer, uint32_t count)
{
    // Nothing to wait for reads as end of stream, as an empty receive would.
    if (count == 0)
        return 0;
    uint32_t got = 0;
    while (!stopReceiveSet()) {
        if (isClosing())
            return 0;
        int r = ssl ? sslRead(buffer + got, count - got) : recv(buffer + got, count - got);
        if (r < 0) {
            // A read that would block is retried, and the stop and closing checks run again on
            // each pass.
            if (errno == EAGAIN)
                continue;
            return r;
        }
        if (r == 0)
            return 0;
        got += uint32_t(r);
        // For example, with count 4, reads of 3 and then 1 byte return 4.
        if (got >= count)
            return int(got > INT32_MAX ? INT32_MAX : got);
    }
    return 0;
}

// Classifies the end: ClosedHere when this side is closing or was asked to stop; otherwise
// ClosedByPeer for a 0 result or ECONNRESET, and Failed for anything else. The line is skipped
// once the send side has ended, since it logged the cause already.
void Transport::streamReadEnded(int result, int savedErrno, const char* action)
{
    // A close this side began ends the stream too; it is nobody's disconnect.
    if (isClosing() || waitingClosed() || stopReceiveSet()) {
        readEnd.store(ReadEnd::ClosedHere, std::memory_order_release);
        return;
    }
    const bool byPeer = result == 0 || savedErrno == ECONNRESET;
    readEnd.store(byPeer ? ReadEnd::ClosedByPeer : ReadEnd::Failed, std::memory_order_release);
    if (!sendEnded() && admitPeerLine("Connections ended", wxLOG_Message))
        zkLogMessage("%s", streamFailureText(result, savedErrno, "rx", action));
}

uint8_t* Transport::readMsg()
{
    for (;;) {
        // Reports a held-back count of skipped messages at each frame once the throttle lets it
        // out.
        if (skipLog.holding())
            summariseSkips(LogThrottle::Clock::now());
        FramePrefix prefix;
        uint8_t* message = nullptr;
        FrameRead read = FrameRead::Ended;
        // Held until the message is handed on (or the frame is done with).
        ReceiveBudget::Charge charge(*receiveBudget);
        // A compressedSize of 0 marks a raw frame.
        if (readPrefix(prefix))
            read = prefix.compressedSize == 0 ? readRawFrame(prefix, message, charge)
                                              : readCompressedFrame(prefix, message, charge);
        // A large staging buffer is kept only for its frame: its charge ends with it.
        if (readBuffer.capacity() > ReceiveBudget::kChargeFrom)
            readBuffer.release();
        switch (read) {
        case FrameRead::Message:
            readEnd.store(ReadEnd::Open, std::memory_order_release);
            return message;
        case FrameRead::Skipped:
            // A skipped frame has been consumed whole, so the next prefix is read in the same
            // call.
            continue;
        case FrameRead::Ended:
            // Nothing later would tell what the throttle holds back.
            summariseSkips(LogThrottle::Clock::now() + kSkipLogInterval);
            return nullptr;
        }
    }
}

// Any failure here is reported through readEnd and the log. The caller only learns that no frame
// follows.
bool Transport::readPrefix(FramePrefix& prefix)
{
    uint8_t bytes[FRAME_PREFIX_SIZE];
    errno = 0;
    const int r = readExactly(bytes, FRAME_PREFIX_SIZE);
    if (r <= 0) {
        streamReadEnded(r, errno, "receiving msg size");
        return false;
    }
    // Any refusal from here on (a corrupt or undecodable frame) ends the stream as a failure.
    readEnd.store(ReadEnd::Failed, std::memory_order_release);
    prefix = FrameCodec::parsePrefix(bytes);
    if (!FrameCodec::prefixValid(prefix)) {
        corrupt(prefix);
        return false;
    }
    const TransportOwner* owner = getConnection();
    // Until the owner has logged in, only frames that FrameCodec::fitsBeforeLogin allows are
    // accepted.
    if (owner && !owner->loggedIn.load(std::memory_order_acquire) && !FrameCodec::fitsBeforeLogin(prefix))
        return refuseBeforeLogin(prefix);
    return true;
}

bool Transport::refuseBeforeLogin(const FramePrefix& prefix)
{
    if (admitPeerLine("Frames too large before the login", wxLOG_Warning))
        zkLogWarning("Connection %d sent a frame of %u bytes before its login (at most %u), closing",
                     connectionIdForLog(), prefix.uncompressedSize, FrameCodec::kBeforeLoginMax);
    return false;
}

// Grows the frame's charge to `total`, waiting while the budget is full. The wait ends when this
// side closes or receiving is stopped, and the owner's receiveWaiting flag reflects whatever
// waiting state growTo reports. A refusal ends the stream as ClosedHere.
bool Transport::hold(ReceiveBudget::Charge& charge, size_t total)
{
    TransportOwner* const owner = getConnection();
    auto stop = [this, owner] { return isClosing() || (owner && owner->stopReceive.load(std::memory_order_acquire)); };
    auto waiting = [owner](bool w) {
        if (owner)
            owner->receiveWaiting.store(w, std::memory_order_release);
    };
    if (charge.growTo(total, stop, waiting))
        return true;
    readEnd.store(ReadEnd::ClosedHere, std::memory_order_release);
    return false;
}

// Any result of 0 or less ends the stream, including the 0 that readExactly returns for an empty
// count.
bool Transport::readBody(uint8_t* buffer, uint32_t count)
{
    errno = 0;
    const int r = readExactly(buffer, count);
    if (r > 0)
        return true;
    streamReadEnded(r, errno, "receiving msg data");
    return false;
}

// When the prefix needs a type check, the header is read first, and an oversized message is
// skipped without allocating or charging its body. The header bytes already read are copied to the
// start of the message, and only the rest is read.
Transport::FrameRead Transport::readRawFrame(const FramePrefix& prefix, uint8_t*& message,
                                             ReceiveBudget::Charge& charge)
{
    const uint32_t size = prefix.uncompressedSize;
    // A large message is judged by its type before its body is read or allocated.
    uint8_t header[MESSAGE_HEADER_SIZE];
    uint32_t got = 0;
    if (FrameCodec::needsTypeCheck(prefix)) {
        if (!readBody(header, MESSAGE_HEADER_SIZE))
            return FrameRead::Ended;
        if (!FrameCodec::withinTypeLimit(MessageHeader::type(header), size)) {
            noteSkipped(header, size);
            return skipRest(size - MESSAGE_HEADER_SIZE, charge);
        }
        got = MESSAGE_HEADER_SIZE;
    }
    if (!hold(charge, ReceiveBudget::counted(size)))
        return FrameRead::Ended;
    // A raw message is read straight into its own buffer: no staging copy.
    uint8_t* m = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!m)
        return outOfMemory(size);
    // got is 0 when no type check ran, so nothing is copied.
    memcpy(m, header, got);
    if (!readBody(m + got, size - got)) {
        MessageHeader::freeMessage(m);
        return FrameRead::Ended;
    }
    // The message is checked against its own header after it is read, and a mismatch ends the
    // stream as corruption.
    if (!FrameCodec::messageFits(m, size)) {
        MessageHeader::freeMessage(m);
        return corrupt(prefix);
    }
    message = m;
    return FrameRead::Message;
}

// When a type check is needed, only the start of the compressed block is charged and read, and the
// header is decompressed from it. For example, with a 10000-byte body and a reach of 300, 300
// bytes are read first and 9700 more only after the type admits the message. Otherwise the whole
// body and its expanded size are charged together.
Transport::FrameRead Transport::readCompressedFrame(const FramePrefix& prefix, uint8_t*& message,
                                                    ReceiveBudget::Charge& charge)
{
    const uint32_t bodySize = prefix.compressedSize;
    uint32_t got = 0;
    if (FrameCodec::needsTypeCheck(prefix)) {
        // Only the start of the block that holds the header is read before the type admits
        // the message; a skipped block is never held whole nor decompressed.
        got = std::min(bodySize, FrameCodec::headerReach(prefix.uncompressedSize));
        if (!hold(charge, ReceiveBudget::counted(got)))
            return FrameRead::Ended;
        if (!readBuffer.reserve(got))
            return outOfMemory(got);
        if (!readBody(readBuffer.data(), got))
            return FrameRead::Ended;
        uint8_t header[MESSAGE_HEADER_SIZE];
        if (!FrameCodec::peekCompressedHeader(readBuffer.data(), got, header)) {
            zkLogError("Message decompression error (%d:%d:%d)", int(prefix.uncompressedSize),
                       int(prefix.compressedSize), -1);
            return FrameRead::Ended;
        }
        if (!FrameCodec::withinTypeLimit(MessageHeader::type(header), prefix.uncompressedSize)) {
            noteSkipped(header, prefix.uncompressedSize);
            return skipRest(bodySize - got, charge);
        }
    }
    // The staging of the body and the message it expands to.
    if (!hold(charge, ReceiveBudget::counted(bodySize) + ReceiveBudget::counted(prefix.uncompressedSize)))
        return FrameRead::Ended;
    // growKeeping keeps the bytes already read for the header check; with nothing read yet, a
    // plain reserve is enough.
    if (!(got ? readBuffer.growKeeping(bodySize) : readBuffer.reserve(bodySize)))
        return outOfMemory(bodySize);
    if (got < bodySize && !readBody(readBuffer.data() + got, bodySize - got))
        return FrameRead::Ended;

    int lz4Result = 0;
    switch (FrameCodec::decode(prefix, readBuffer.data(), bodySize, message, lz4Result)) {
    case FrameCodec::DecodeStatus::Ok:
        return FrameRead::Message;
    case FrameCodec::DecodeStatus::DecompressError:
        zkLogError("Message decompression error (%d:%d:%d)", int(prefix.uncompressedSize),
                   int(prefix.compressedSize), lz4Result);
        return FrameRead::Ended;
    case FrameCodec::DecodeStatus::Corrupt:
        return corrupt(prefix);
    case FrameCodec::DecodeStatus::NoMemory:
        return outOfMemory(prefix.uncompressedSize);
    }
    // Any status not handled above ends the stream.
    return FrameRead::Ended;
}

// Discards `count` bytes through readBuffer in pieces of at most kSkipChunk, so a skipped message
// never needs memory for its whole size. A count of 0 reads nothing and still reports Skipped.
Transport::FrameRead Transport::skipRest(uint32_t count, ReceiveBudget::Charge& charge)
{
    const uint32_t chunk = std::min(count, kSkipChunk);
    // The buffer may already hold the start of a block; the larger of the two is charged.
    if (!hold(charge, ReceiveBudget::counted(std::max(chunk, readBuffer.capacity()))))
        return FrameRead::Ended;
    if (!readBuffer.reserve(chunk))
        return outOfMemory(chunk);
    for (uint32_t left = count; left > 0;) {
        const uint32_t n = std::min(left, chunk);
        if (!readBody(readBuffer.data(), n))
            return FrameRead::Ended;
        left -= n;
    }
    return FrameRead::Skipped;
}

// Pending summaries are flushed first so they come out before this line. skipLog.note then decides
// whether this skip is logged or only counted toward the next summary.
void Transport::noteSkipped(const uint8_t* header, uint32_t size)
{
    const LogThrottle::Clock::time_point now = LogThrottle::Clock::now();
    summariseSkips(now);
    const uint8_t type = MessageHeader::type(header);
    if (skipLog.note(now))
        zkLogWarning("Connection %d skipped a message of type %d and %u bytes (at most %u for its type)",
                     connectionIdForLog(), int(type), size, FrameCodec::maxMessageSize(type));
}

void Transport::summariseSkips(LogThrottle::Clock::time_point now)
{
    // takeSummary gives the number held back, and 0 means there is nothing to report.
    if (unsigned long n = skipLog.takeSummary(now))
        zkLogWarning("Connection %d skipped %lu more messages larger than their type may be", connectionIdForLog(),
                     n);
}

Transport::FrameRead Transport::outOfMemory(uint32_t size)
{
    zkLogError("Connection %d out of memory reading a frame of %u bytes", connectionIdForLog(), size);
    return FrameRead::Ended;
}

Transport::FrameRead Transport::corrupt(const FramePrefix& prefix)
{
    zkLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", prefix.compressedSize,
               prefix.uncompressedSize);
    return FrameRead::Ended;
}

// Only IPv4 and IPv6 peers give text. Another address family, or a failure of getPeerName or
// inet_ntop, gives an empty string. The 64-byte buffer holds the longest IPv6 text form.
wxString Transport::getPeerAddressString()
{
    sockaddr_storage address;
    static_assert(sizeof(address) >= 128, "room for any peer address");
    socklen_t length = 128;
    memset(&address, 0, sizeof(address));
    if (getPeerName(reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return wxString();
    char text[64] = {};
    const void* raw = nullptr;
    if (address.ss_family == AF_INET)
        raw = &reinterpret_cast<sockaddr_in*>(&address)->sin_addr;
    else if (address.ss_family == AF_INET6)
        raw = &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr;
    if (!raw || !inet_ntop(address.ss_family, raw, text, sizeof(text)))
        return wxString();
    return wxString::Format("%s", text);
}

// Only the receive staging buffer is released; the send buffers belong to the caller.
void Transport::releaseBuffers()
{
    readBuffer.release();
}
