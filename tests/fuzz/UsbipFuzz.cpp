// Fuzz entry for the USB/IP request decoder, the request translation and the
// answer-to-reply builder. Input layout: byte 0 picks the endpoint type, byte 1 the answer
// type, byte 2 bit 0 makes the answer's length field claim one byte more than it carries;
// then a 48-byte USB/IP header, the bytes that follow it on the socket, and the rest is the
// answer's payload. Any broken promise of a reply aborts.
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "driver/DriverMessages.h"
#include "driver/UsbDescriptorWalker.h"
#include "driver/UsbipCodec.h"
#include "driver/UsbipReplyBuilder.h"
#include "driver/UsbipSubmitTranslator.h"
#include "driver/VhciSysfs.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Ends the run at once, so the fuzzer keeps the input that broke a promise as a crash.
void require(bool ok)
{
    if (!ok)
        abort();
}

// Checks one reply against the request it answers. The header it carries must decode and pass the
// RET_SUBMIT check. It must echo seqnum and devid and report an actual length between 0 and the
// request's buffer length. Data must come back only for direction 1, and every data segment must
// lie inside the answer buffer. There must be 16 descriptor bytes per packet, with the packet
// actual lengths summing to the header's. The flattened reply must be the 48-byte header plus data
// plus descriptors.
void checkReply(const UsbipHeader& request, const UsbipReply& r, const uint8_t* answer, size_t answerSize)
{
    UsbipHeader h;
    require(UsbipCodec::decodeHeader(r.header, sizeof r.header, h));
    require(UsbipCodec::checkRetSubmit(h).empty());
    require(h.seqnum == request.seqnum && h.devid == request.devid);
    require(h.actualLength == r.actualLength && h.status == r.status);
    require(h.actualLength >= 0 && h.actualLength <= request.transferBufferLength);
    require(r.dataSize() == (request.direction == 1 ? size_t(h.actualLength) : 0));
    for (const UsbipReply::Segment& s : r.data)
        require(s.data >= answer && s.size <= answerSize && size_t(s.data - answer) <= answerSize - s.size);
    // A negative packet count in the request counts as no packets.
    const size_t p = request.numberOfPackets > 0 ? size_t(request.numberOfPackets) : 0;
    require(h.numberOfPackets == int32_t(p));
    require(r.isoDescriptors.size() == 16 * p);
    if (p) {
        uint64_t sum = 0;
        for (size_t i = 0; i < p; ++i) {
            UsbipIsoPacket pk;
            require(UsbipCodec::decodeIsoPacket(r.isoDescriptors.data(), r.isoDescriptors.size(), i, pk));
            require(pk.actualLength <= pk.length);
            sum += pk.actualLength;
        }
        require(sum == uint64_t(h.actualLength));
    }
    require(r.flatten().size() == 48 + r.dataSize() + r.isoDescriptors.size());
}

void fuzzSideParsers(const uint8_t* data, size_t size)
{
    // These readers only have to stay inside the input; their results go unchecked except the bind
    // answer's descriptor range.
    std::string text(reinterpret_cast<const char*>(data), size);
    VhciSysfs::findFreePortNew(text, 3);
    VhciSysfs::findFreePortNew(text, 5);
    VhciSysfs::findFreePortOld(text);
    for (int cfg = 0; cfg < 3; ++cfg)
        UsbDescriptorWalker::endpointType(data, size, cfg, size ? data[0] : 0x81);
    UsbDescriptorWalker::hasUasInterface(data, size);
    // The rewrite works in place, and the fuzzer's input is const, so it gets a copy.
    std::vector<uint8_t> copy(data, data + size);
    UsbDescriptorWalker::rewriteUasToBulkOnly(copy.data(), copy.size());
    BindAckView v;
    if (DriverMessages::readBindAck(data, size, v))
        require(v.descriptors + v.descriptorsSize <= data + size);
    uint8_t version;
    DriverMessages::readHubLoginVersion(data, size, version);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSideParsers(data, size);
    // Three selector bytes and a whole USB/IP header are needed before anything is decoded.
    if (size < 3 + UsbipCodec::kHeaderSize)
        return 0;
    static const int endpointTypes[] = {USB_ENDPOINT_UNKNOWN, USB_ENDPOINT_ISOCHRONOUS, USB_ENDPOINT_INTERRUPT,
                                        USB_ENDPOINT_BULK};
    static const uint8_t answerTypes[] = {MSG_CTRL_TRANSFER_ACK, MSG_BULK_INT_TRANSFER_ACK, MSG_CLEAR_HALT_ACK,
                                          MSG_ISO_TRANSFER_ACK, MSG_CANCEL_TRANSFER_ACK};
    // The mask picks one of the four endpoint types and the modulo one of the five answer types,
    // so every input byte maps somewhere.
    const int endpointType = endpointTypes[data[0] & 3];
    const uint8_t answerType = answerTypes[data[1] % 5];
    const bool lie = data[2] & 1;
    const uint8_t* cursor = data + 3;
    size_t left = size - 3;

    UsbipHeader h;
    // With at least a header's worth of bytes left, decoding must not fail.
    require(UsbipCodec::decodeHeader(cursor, left, h));
    cursor += UsbipCodec::kHeaderSize;
    left -= UsbipCodec::kHeaderSize;
    // Its verdict is ignored; this call only exercises the RET_SUBMIT check on arbitrary headers.
    UsbipCodec::checkRetSubmit(h);
    if (h.command != USBIP_CMD_SUBMIT || !UsbipCodec::checkCmdSubmit(h).empty())
        return 0;
    const size_t outSize = UsbipCodec::submitOutDataSize(h);
    const size_t isoSize = UsbipCodec::submitIsoDescriptorsSize(h);
    // Writing the second test as left - outSize, once outSize <= left is known, avoids overflow
    // when both sizes are huge.
    if (outSize > left || isoSize > left - outSize)
        return 0;
    const uint8_t* out = cursor;
    const uint8_t* iso = cursor + outSize;
    cursor += outSize + isoSize;
    left -= outSize + isoSize;

    // Exactly the Message outcome carries a message, and that message must keep seqnum as its
    // request id and fit the largest message size.
    SubmitTranslation t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(h, out, outSize, iso, isoSize, 0x42,
                                                                                 endpointType);
    if (t.outcome == SubmitTranslation::Outcome::Message) {
        require(t.message != nullptr);
        require(MessageHeader::requestId(t.message.get()) == h.seqnum);
        require(MessageHeader::totalSize(t.message.get()) <= MAX_MESSAGE_SIZE);
    } else {
        require(t.message == nullptr);
    }
    if (t.outcome == SubmitTranslation::Outcome::Refused)
        return 0;

    // The answer payload is all the bytes left after OUT data and descriptors. When lie is set,
    // the length field claims one byte more, e.g. 10 carried and 11 claimed.
    std::vector<uint8_t> answer(MESSAGE_HEADER_SIZE + left);
    answer[0] = answerType;
    MessageHeader::setRequestId(answer.data(), h.seqnum);
    MessageHeader::setLength(answer.data(), uint32_t(left + (lie ? 1 : 0)));
    std::copy(cursor, cursor + left, answer.begin() + MESSAGE_HEADER_SIZE);
    UsbipReply r = UsbipReplyBuilder::buildRetSubmit(h, iso, isoSize, answer.data(), answer.size());
    if (lie)
        require(!r.answerAccepted);
    checkReply(h, r, answer.data(), answer.size());
    // A reply built from a bare status must keep the same promises as one built from an answer.
    checkReply(h, UsbipReplyBuilder::buildStatusReply(h, iso, isoSize, -19), answer.data(), answer.size());
    return 0;
}
