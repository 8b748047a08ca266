// UsbipReplyBuilder: turns a server's answer to a forwarded request, together with the
// remembered request, into the USB/IP RET_SUBMIT that goes back to vhci_hcd; also builds
// the status-only replies the driver sends on its own (SET_ADDRESS, a request that could
// not be forwarded, a malformed answer).
//
// Pure: no state, no locks, no logging; the driver thread calls it and then writes the
// reply under its socket-write lock. The reply's data segments point INTO the answer
// buffer (no copy): they stay valid only while the caller keeps that answer alive and
// unchanged. Everything else in a UsbipReply is owned by the reply.
//
// What a reply promises vhci_hcd, whatever the answer says: actual_length never exceeds
// the request's buffer nor what the answer carries; exactly actual_length data bytes
// follow for an IN request and none for OUT; an isochronous request always gets its p
// descriptors, whose actual lengths add up to actual_length, and its IN data packed back
// to back in packet order.
#pragma once

#include "driver/UsbipCodec.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct UsbipReply {
    struct Segment {
        const uint8_t* data; // inside the answer buffer (borrowed)
        size_t size;
    };

    uint8_t header[UsbipCodec::kHeaderSize] = {}; // RET_SUBMIT, network order
    std::vector<Segment> data;                     // IN data, in write order
    std::vector<uint8_t> isoDescriptors;           // p x 16 bytes, network order; empty when p is 0

    int32_t status = 0;
    int32_t actualLength = 0;        // == sum of the segments' sizes for IN, of the packets' actual lengths for iso
    // >= 0 when the answer confirmed a SET_CONFIGURATION: the device's new configuration value.
    int newConfigurationValue = -1;
    // False when the answer was refused (short, lying about its length, or of a type that
    // answers no transfer); the reply is then a status-only reply with kMalformedAnswerStatus
    // and `error` is the log text.
    bool answerAccepted = true;
    std::string error;

    size_t dataSize() const;
    // Header, data and descriptors as one buffer (tests and the fuzz target; the driver
    // writes the parts without this copy).
    std::vector<uint8_t> flatten() const;
};

class UsbipReplyBuilder {
public:
    // Status of the reply to an answer that was refused.
    static constexpr int32_t kMalformedAnswerStatus = -EPROTO;

    // True for the answer types that complete a forwarded request (14, 19, 27, 37); only
    // these should take a pending request out of the driver's table.
    static bool isTransferAnswer(uint8_t type);

    // The RET_SUBMIT for `answer` (a whole message of `answerSize` bytes as received:
    // 33-byte header + payload; its `length` field is checked against answerSize).
    //  request   the CMD_SUBMIT as decoded from the kernel; seqnum, devid, direction, ep,
    //            transfer_buffer_length, number_of_packets and setup are taken from it
    //            (devid is echoed as the kernel sent it).
    //  iso/isoSize the request's descriptors as received (network order, 16 x p bytes),
    //            borrowed; null/0 for a non-isochronous request.
    // Status and actual length by answer type:
    //  14 ctrl:  status at payload 8, actual at 12, IN data at 16;
    //  19 bulk:  result at 0, >= 0 is the actual length (status 0), < 0 the status; IN data at 4;
    //  27 clear-halt: status at 0, actual 0;
    //  37 iso:   status = result when < 0 else 0; packet i's actual length =
    //            min(announced, request packet length, bytes in its slot), 0 when result < 0;
    //            IN data gathered from slot i (at the sum of the request's lengths 0..i-1
    //            after the 12 + 12p head).
    // actual length = min(announced, carried (IN only), requested), in header and data alike.
    // An isochronous request always gets the isochronous form; any other accepted type
    // pairs with any non-isochronous request.
    static UsbipReply buildRetSubmit(const UsbipHeader& request, const uint8_t* iso, size_t isoSize,
                                     const uint8_t* answer, size_t answerSize);

    // A RET_SUBMIT with `status`, actual length 0 and no data (SET_ADDRESS with 0; -ENODEV
    // for a request that could not be forwarded). An isochronous request gets its p
    // descriptors with actual length 0 and `status` each.
    static UsbipReply buildStatusReply(const UsbipHeader& request, const uint8_t* iso, size_t isoSize,
                                       int32_t status);
};
