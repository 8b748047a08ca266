// UsbipSubmitTranslator: turns one accepted USB/IP CMD_SUBMIT into the system's transfer
// message for the device's server (control, clear-halt, bulk/interrupt or isochronous),
// or tells the caller to answer it locally (SET_ADDRESS) or to refuse it.
//
// Pure: no state, no locks, no logging, callable from any thread (the per-device receive
// threads call it concurrently). The caller has already found the endpoint's type (from
// the device's descriptors, under its own lock) and passes it in; the caller logs the
// texts returned here once, where it handles the outcome.
#pragma once

#include "connection/MessageHeader.h"
#include "driver/UsbipCodec.h"

#include <cstdint>
#include <string>

// Endpoint types as the transfer messages carry them.
enum UsbEndpointType : int {
    USB_ENDPOINT_UNKNOWN = -1,
    USB_ENDPOINT_ISOCHRONOUS = 0,
    USB_ENDPOINT_INTERRUPT = 1,
    USB_ENDPOINT_BULK = 3,
};

struct SubmitTranslation {
    enum class Outcome {
        Message,          // `message` is ready to go to the server
        SetAddress,       // answer locally: RET_SUBMIT status 0, no message, no pending request
        UnknownEndpoint,  // the device's descriptors do not describe the endpoint; `error` is the log text
        Refused,          // malformed or oversize request, or no memory; `error` says why
    };
    Outcome outcome = Outcome::Refused;
    // Outcome::Message only: the zero-filled heap message (33-byte header + payload); the
    // caller owns it from here on and passes it to ClientDriver::handleDriverRxMsg.
    MessagePtr message;
    std::string error;
};

class UsbipSubmitTranslator {
public:
    // Timeouts the messages carry (ms).
    static constexpr uint32_t kCtrlTimeoutMs = 3000;
    static constexpr uint32_t kBulkTimeoutMs = 3000;

    // Builds the message for one CMD_SUBMIT.
    //  header          decoded CMD_SUBMIT (host order); checked here again with
    //                  UsbipCodec::checkCmdSubmit.
    //  outData/outSize the OUT data read after the header: exactly
    //                  UsbipCodec::submitOutDataSize(header) bytes (null when 0). Borrowed
    //                  for the call; the message holds its own copy.
    //  iso/isoSize     the isochronous descriptors read after it (network order): exactly
    //                  UsbipCodec::submitIsoDescriptorsSize(header) bytes. Borrowed.
    //  deviceAddress   the device's address on its server (the message's `address`).
    //  endpointType    type of the endpoint (UsbEndpointType) for endpoints other than 0;
    //                  ignored for endpoint 0.
    // The message's requestId is the seqnum. A request whose packet count and endpoint
    // type disagree (packets on a non-isochronous endpoint, or on endpoint 0), or whose
    // packets' lengths add up to more than its buffer, is refused.
    //  prepared       optional: a message from prepareBulkOut whose data area is `outData`;
    //                  a bulk or interrupt request then takes it as it is (no copy).
    static SubmitTranslation translateCmdSubmitToQuillfathom(const UsbipHeader& header, const uint8_t* outData,
                                                             size_t outSize, const uint8_t* iso, size_t isoSize,
                                                             uint32_t deviceAddress, int endpointType,
                                                             MessagePtr* prepared = nullptr);
    // A bulk/interrupt transfer message with room for `outSize` bytes of OUT data at
    // bulkOutData(), only its fixed part zeroed: the caller reads the data from the
    // kernel straight into it. Null when memory is short or the size is too large.
    static MessagePtr prepareBulkOut(size_t outSize);
    static uint8_t* bulkOutData(uint8_t* message) { return MessageHeader::payload(message) + kBulkFixedPart; }
    static constexpr uint32_t kBulkFixedPart = 13;

    // The control-transfer part of the above (endpoint 0), with the same contract.
    static SubmitTranslation translateUSBIPCtrlRequestToQuillfathom(const UsbipHeader& header, const uint8_t* outData,
                                                                    size_t outSize, uint32_t deviceAddress);

    // MSG_CANCEL_TRANSFER for an unlinked request: requestId 0, timeout 0, payload u32 =
    // the cancelled request's endpoint address. Null only when memory is short; the
    // caller owns the result.
    static MessagePtr buildCancelTransfer(uint32_t deviceAddress, uint8_t endpointAddress);

    // flags of a transfer message: bits 0 and 1 of transfer_flags moved up by one.
    static uint32_t transferFlagsToMessageFlags(uint32_t transferFlags) { return (transferFlags & 3u) * 2u; }

    // Setup-packet tests on a request as received.
    static bool isSetAddress(const uint8_t* setup) { return setup[0] == 0 && setup[1] == 5; }
    static bool isClearEndpointHalt(const uint8_t* setup)
    {
        return setup[0] == 2 && setup[1] == 1 && setup[2] == 0 && setup[3] == 0;
    }
};
