// LoopbackDevice: a simulated device with one vendor interface and three endpoint pairs:
// bulk 0x01/0x81, interrupt 0x02/0x82, isochronous 0x03/0x83. In loop mode what an OUT
// endpoint takes is kept and its IN partner returns it (an IN that finds nothing waits,
// as a device NAKs); in source mode OUT data is dropped and IN endpoints give the stream
// pattern without end (byte i of an endpoint's stream: j = i mod 65521, (j*7 + j/256)
// mod 256). Locking: everything runs under SimDevice's mutex.
//
// UasDevice: the same data behaviour behind a mass-storage interface whose alternate
// setting 1 is UAS (four bulk pipes with their pipe-usage descriptors).
#pragma once

#include "SimDevice.h"

#include <array>

namespace hub {

class LoopbackDevice : public SimDevice {
public:
    enum class Mode { Loop, Source };
    LoopbackDevice(const SimDeviceConfig& config, Mode mode, size_t capacity = 64u << 20);

    // Source mode: every IN stream starts again at position 0.
    void rewind();
    // Loop mode: bytes kept for endpoint number 1-3.
    size_t stored(uint8_t number) const;

protected:
    bool bulk(uint8_t endpoint, const uint8_t* data, uint32_t length, uint8_t* in,
              int32_t& result) override;
    int32_t isoPacket(uint8_t endpoint, const uint8_t* data, uint32_t length,
                      uint8_t* in) override;
    std::vector<uint8_t> loopbackConfiguration() const;

private:
    struct Fifo {
        std::vector<uint8_t> bytes;
        size_t head = 0;
        size_t size() const { return bytes.size() - head; }
    };
    int32_t take(uint8_t number, uint8_t* in, uint32_t length);
    bool put(uint8_t number, const uint8_t* data, uint32_t length);

    const Mode mode_;
    const size_t capacity_;
    std::array<Fifo, 16> fifos_;
    std::array<uint64_t, 16> sourcePos_{};
};

class UasDevice : public LoopbackDevice {
public:
    explicit UasDevice(const SimDeviceConfig& config);
};

// The stream pattern written into `out`, from stream position `pos`.
void fillStreamPattern(uint8_t* out, size_t len, uint64_t pos);

}  // namespace hub
