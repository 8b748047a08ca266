#include "connection/Transport.h"

#include "app/LocalApplication.h"

#include <wx/log.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

Transport::Transport(LocalApplication* app, const wxString& h, int p, bool s)
    : host(h), port(p), ssl(s), application(app)
{
    if (application)
        compressionLimit = uint32_t(application->getConfigLong("/Transport/CompressionLimit", 384));
}

int Transport::connectionIdForLog() const
{
    return connection ? int(connection->connectionId.load(std::memory_order_acquire)) : 0;
}

bool Transport::admits(const uint8_t* header, uint32_t size) const
{
    const uint8_t type = MessageHeader::type(header);
    const uint32_t most = FrameCodec::maxMessageSize(type);
    if (size <= most && MessageHeader::totalSize(header) <= most)
        return true;
    wxLogError("Connection %d refused a message of type %d and %u bytes (at most %u for its type)",
               connectionIdForLog(), int(type), size, most);
    return false;
}

bool Transport::receiveEnded() const
{
    return connection && connection->receiveEnded.load(std::memory_order_acquire);
}

bool Transport::sendEnded() const
{
    return connection && connection->sendEnded.load(std::memory_order_acquire);
}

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
        return wxString::Format("Connection %d %s didnt complete due to error %d, %s", id, action,
                                ssl ? getLastSSLError() : savedErrno, strerror(savedErrno));
    }
}

bool Transport::refuseToFrame(FrameCodec::EncodeStatus status, uint64_t total)
{
    if (status == FrameCodec::EncodeStatus::TooBig) {
        if (connection)
            connection->error.store(true, std::memory_order_release);
        wxLogError("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(total));
    } else {
        wxLogError("Connection %d out of memory framing a message of %u bytes", connectionIdForLog(),
                   unsigned(total));
    }
    return false;
}

bool Transport::writeFailed(int result, int savedErrno)
{
    // Once the receive side has ended, it has already logged the cause; a close this
    // side began is no failure.
    if (!receiveEnded() && !isClosing())
        wxLogMessage("%s", streamFailureText(result, savedErrno, "tx", "sending msg"));
    return false;
}

bool Transport::sendMsg(uint8_t* message, WorkBuffer& frame)
{
    uint32_t frameSize = 0;
    uint64_t total = 0;
    const FrameCodec::EncodeStatus status = FrameCodec::encode(message, compressionLimit, frame, frameSize, total);
    if (status != FrameCodec::EncodeStatus::Ok)
        return refuseToFrame(status, total);

    uint32_t sent = 0;
    while (sent < frameSize) {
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
        b.iov.push_back({b.prefixes[i].data(), FRAME_PREFIX_SIZE});
        b.iov.push_back({const_cast<uint8_t*>(body), bodySize});
    }
    errno = 0;
    const int r = sendVectors(b.iov);
    return r > 0 ? true : writeFailed(r, errno);
}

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

int Transport::readExactly(uint8_t* buffer, uint32_t count)
{
    // Nothing to wait for reads as end of stream, as an empty receive would.
    if (count == 0)
        return 0;
    uint32_t got = 0;
    while (!(connection && connection->stopReceive.load(std::memory_order_acquire))) {
        if (isClosing())
            return 0;
        int r = ssl ? sslRead(buffer + got, count - got) : recv(buffer + got, count - got);
        if (r < 0) {
            if (errno == EAGAIN)
                continue;
            return r;
        }
        if (r == 0)
            return 0;
        got += uint32_t(r);
        if (got >= count)
            return int(got > INT32_MAX ? INT32_MAX : got);
    }
    return 0;
}

void Transport::streamReadEnded(int result, int savedErrno, const char* action)
{
    // A close this side began ends the stream too; it is nobody's disconnect.
    if (isClosing() || (connection && connection->stopReceive.load(std::memory_order_acquire))) {
        readEnd.store(ReadEnd::ClosedHere, std::memory_order_release);
        return;
    }
    const bool byPeer = result == 0 || savedErrno == ECONNRESET;
    readEnd.store(byPeer ? ReadEnd::ClosedByPeer : ReadEnd::Failed, std::memory_order_release);
    if (!sendEnded())
        wxLogMessage("%s", streamFailureText(result, savedErrno, "rx", action));
}

uint8_t* Transport::readMsg()
{
    uint8_t prefixBytes[FRAME_PREFIX_SIZE];
    errno = 0;
    int r = readExactly(prefixBytes, FRAME_PREFIX_SIZE);
    if (r <= 0) {
        streamReadEnded(r, errno, "receiving msg size");
        return nullptr;
    }
    // Any refusal below (a corrupt or undecodable frame) ends the stream as a failure.
    readEnd.store(ReadEnd::Failed, std::memory_order_release);
    const FramePrefix prefix = FrameCodec::parsePrefix(prefixBytes);
    if (!FrameCodec::prefixValid(prefix)) {
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", prefix.compressedSize,
                   prefix.uncompressedSize);
        return nullptr;
    }

    const uint32_t bodySize = FrameCodec::bodySize(prefix);
    if (prefix.compressedSize == 0) {
        // A large message is admitted by its type before its body is read or allocated.
        uint8_t header[MESSAGE_HEADER_SIZE];
        const bool early = FrameCodec::needsTypeCheck(prefix);
        if (early) {
            errno = 0;
            r = readExactly(header, MESSAGE_HEADER_SIZE);
            if (r <= 0) {
                if (!sendEnded())
                    wxLogMessage("%s", streamFailureText(r, errno, "rx", "receiving msg data"));
                return nullptr;
            }
            if (!admits(header, bodySize))
                return nullptr;
        }
        // A raw message is read straight into its own buffer: no staging copy.
        uint8_t* message = static_cast<uint8_t*>(malloc(bodySize ? bodySize : 1));
        if (!message) {
            wxLogError("Connection %d out of memory reading a frame of %u bytes", connectionIdForLog(), bodySize);
            return nullptr;
        }
        const uint32_t skip = early ? MESSAGE_HEADER_SIZE : 0;
        memcpy(message, header, skip);
        errno = 0;
        r = readExactly(message + skip, bodySize - skip);
        if (r <= 0) {
            streamReadEnded(r, errno, "receiving msg data");
            free(message);
            return nullptr;
        }
        if (!FrameCodec::messageFits(message, bodySize)) {
            wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", prefix.compressedSize,
                       prefix.uncompressedSize);
            free(message);
            return nullptr;
        }
        readEnd.store(ReadEnd::Open, std::memory_order_release);
        return message;
    }
    if (!readBuffer.reserve(bodySize)) {
        wxLogError("Connection %d out of memory reading a frame of %u bytes", connectionIdForLog(), bodySize);
        return nullptr;
    }
    errno = 0;
    r = readExactly(readBuffer.data(), bodySize);
    if (r <= 0) {
        streamReadEnded(r, errno, "receiving msg data");
        return nullptr;
    }

    if (FrameCodec::needsTypeCheck(prefix)) {
        // Only the header is decompressed before the type admits the whole message.
        uint8_t header[MESSAGE_HEADER_SIZE];
        if (!FrameCodec::peekCompressedHeader(readBuffer.data(), bodySize, header)) {
            wxLogError("Message decompression error (%d:%d:%d)", int(prefix.uncompressedSize),
                       int(prefix.compressedSize), -1);
            return nullptr;
        }
        if (!admits(header, prefix.uncompressedSize))
            return nullptr;
    }
    uint8_t* message = nullptr;
    int lz4Result = 0;
    switch (FrameCodec::decode(prefix, readBuffer.data(), bodySize, message, lz4Result)) {
    case FrameCodec::DecodeStatus::Ok:
        readEnd.store(ReadEnd::Open, std::memory_order_release);
        return message;
    case FrameCodec::DecodeStatus::DecompressError:
        wxLogError("Message decompression error (%d:%d:%d)", int(prefix.uncompressedSize),
                   int(prefix.compressedSize), lz4Result);
        return nullptr;
    case FrameCodec::DecodeStatus::Corrupt:
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", prefix.compressedSize,
                   prefix.uncompressedSize);
        return nullptr;
    case FrameCodec::DecodeStatus::NoMemory:
        wxLogError("Connection %d out of memory reading a frame of %u bytes", connectionIdForLog(),
                   prefix.uncompressedSize);
        return nullptr;
    }
    return nullptr;
}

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

void Transport::releaseBuffers()
{
    readBuffer.release();
}
