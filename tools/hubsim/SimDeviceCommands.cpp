// The hub's side of the simulated devices: transfer handlers that find the device by the
// message's address and answer on the sending client's stream, and the "usbdev" command:
//   usbdev add kind=loopback|source|uas|storage address=N [speed=low|full|high|super|0-3]
//              [service=MICROSECONDS] [vid=N] [pid=N] [product=TEXT] [serial=TEXT]
//              [announce=0]            (announce: also send and remember its device record)
//              [image=PATH] [readonly=1]  (storage: the disk's image file, read and written)
//   usbdev remove address=N | halt address=N ep=N | rewind address=N | stats address=N
//   usbdev pad address=N bytes=M    bulk and interrupt IN answers carry M bytes of zeros
//                                   after their data (0 ends it)
//   usbdev list
//   usbdev nodevice answer|silent   a transfer to an address without a device gets an
//                                   answer with -19, or (the default) none, as before
#include "HubSimulator.h"
#include "LoopbackDevice.h"
#include "SimDevice.h"
#include "StorageDevice.h"

#include <atomic>
#include <sstream>

namespace hub {

namespace {

// Base 0 takes decimal, 0x hex or leading-0 octal; trailing text, an empty string or a value above
// max fails instead of being cut off.
bool parseNumber(const std::string& v, unsigned long long max, unsigned long long& out)
{
    try {
        size_t used = 0;
        out = std::stoull(v, &used, 0);
        return used == v.size() && out <= max;
    } catch (...) {
        return false;
    }
}

// Atomic because reader threads read it in the transfer handler while the command path may write
// it.
std::atomic<bool> answerNoDevice{false};

std::string usbdevCommand(HubSimulator& sim, SimDeviceTable& table, const std::vector<std::string>& w)
{
    std::string sub = w.size() > 1 ? w[1] : "";
    // Only this form takes bare words; "usbdev nodevice on" falls through to the key=value parse
    // and is refused there.
    if (sub == "nodevice" && w.size() == 3 && (w[2] == "answer" || w[2] == "silent")) {
        answerNoDevice = w[2] == "answer";
        return "OK";
    }
    // A repeated key keeps its last value.
    std::map<std::string, std::string> args;
    for (size_t i = 2; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos)
            return "ERR usbdev: expected key=value, got " + w[i];
        args[w[i].substr(0, eq)] = w[i].substr(eq + 1);
    }
    // A missing key and a bad value both return false, so callers with defaults first check
    // args.count.
    auto number = [&](const std::string& key, unsigned long long max, unsigned long long& out) {
        auto it = args.find(key);
        return it != args.end() && parseNumber(it->second, max, out);
    };
    // The only subcommand that needs no address; the addresses are joined by commas, and an empty
    // table gives "OK addresses=".
    if (sub == "list") {
        std::string out;
        for (auto& d : table.all())
            out += (out.empty() ? "" : ",") + std::to_string(d->address());
        return "OK addresses=" + out;
    }
    unsigned long long address = 0;
    // Every other subcommand, even an unknown one, is refused without an address.
    if (!number("address", 0xffffffffULL, address))
        return "ERR usbdev: address=N needed";
    if (sub == "add") {
        SimDeviceConfig cfg;
        cfg.address = uint32_t(address);
        unsigned long long v = 0;
        // Defaults to high speed; both names and the bind answer's numbers are accepted.
        std::string speed = args.count("speed") ? args["speed"] : "high";
        if (speed == "low" || speed == "0")
            cfg.speed = 0;
        else if (speed == "full" || speed == "1")
            cfg.speed = 1;
        else if (speed == "high" || speed == "2")
            cfg.speed = 2;
        else if (speed == "super" || speed == "3")
            cfg.speed = 3;
        else
            return "ERR usbdev: speed is low, full, high or super";
        if (args.count("service")) {
            // Capped at 10000000 microseconds, 10 seconds per transfer.
            if (!number("service", 10000000, v))
                return "ERR usbdev: bad service time";
            cfg.serviceUs = uint32_t(v);
        }
        if (args.count("vid")) {
            if (!number("vid", 0xffff, v))
                return "ERR usbdev: bad vid";
            cfg.vendorId = uint16_t(v);
        }
        if (args.count("pid")) {
            if (!number("pid", 0xffff, v))
                return "ERR usbdev: bad pid";
            cfg.productId = uint16_t(v);
        }
        // Every kind starts from the same config, with its own default product name.
        const std::string kind = args.count("kind") ? args["kind"] : "loopback";
        std::shared_ptr<SimDevice> dev;
        if (kind == "loopback" || kind == "source") {
            cfg.product = args.count("product") ? args["product"] : "Loopback";
            if (args.count("serial"))
                cfg.serial = args["serial"];
            dev = std::make_shared<LoopbackDevice>(
                cfg, kind == "source" ? LoopbackDevice::Mode::Source : LoopbackDevice::Mode::Loop);
        } else if (kind == "uas") {
            cfg.product = args.count("product") ? args["product"] : "UAS Disk";
            if (args.count("serial"))
                cfg.serial = args["serial"];
            dev = std::make_shared<UasDevice>(cfg);
        } else if (kind == "storage") {
            cfg.product = args.count("product") ? args["product"] : "Disk";
            // Hosts expect a serial number of at least 12 hex digits on a disk.
            cfg.serial = args.count("serial") ? args["serial"] : "485542530001";
            if (!args.count("image"))
                return "ERR usbdev: storage needs image=PATH";
            // The image is opened before the device is added, so a failed open leaves any device
            // already at the address in place.
            auto disk = std::make_shared<StorageDevice>(cfg);
            std::string why;
            if (!disk->open(args["image"], why, args.count("readonly") && args["readonly"] == "1"))
                return "ERR usbdev: " + why;
            dev = disk;
        } else {
            return "ERR usbdev: kind is loopback, source, uas or storage";
        }
        // Replaces and stops any device at the same address.
        table.add(dev);
        if (args.count("announce") && args["announce"] == "0")
            return "OK";
        // The record uses the device's own class triple and interface count, read from its
        // descriptors.
        std::ostringstream rec;
        rec << "device address=" << address << " vid=" << cfg.vendorId << " pid=" << cfg.productId
            << " product=\"" << cfg.product << "\" serial=\"" << cfg.serial << "\" class="
            << unsigned(dev->interfaceClass()) << " subclass=" << unsigned(dev->interfaceSubClass())
            << " protocol=" << unsigned(dev->interfaceProtocol())
            << " interfaces=" << unsigned(dev->interfaceCount());
        // The reply is whatever the hub's own "device" command returns.
        return sim.command(rec.str());
    }
    // The remaining subcommands act on an existing device.
    std::shared_ptr<SimDevice> dev = table.find(uint32_t(address));
    if (!dev)
        return "ERR usbdev: no device at " + std::to_string(address);
    if (sub == "remove") {
        table.remove(uint32_t(address));
        return "OK";
    }
    if (sub == "halt") {
        unsigned long long ep = 0;
        // Any endpoint byte 0 to 255 is accepted, IN endpoints with bit 0x80 included.
        if (!number("ep", 0xff, ep))
            return "ERR usbdev: ep=N needed";
        dev->halt(uint8_t(ep));
        return "OK";
    }
    if (sub == "pad") {
        unsigned long long bytes = 0;
        // 32u << 20 is 33554432 bytes.
        if (!number("bytes", 32u << 20, bytes))
            return "ERR usbdev: bytes=N needed, at most 32 MiB";
        dev->setInPadding(uint32_t(bytes));
        return "OK";
    }
    if (sub == "rewind") {
        // Only loopback devices have a rewind.
        auto* loop = dynamic_cast<LoopbackDevice*>(dev.get());
        if (!loop)
            return "ERR usbdev: not a loopback device";
        loop->rewind();
        return "OK";
    }
    if (sub == "stats") {
        SimDevice::Stats s = dev->stats();
        return "OK requests=" + std::to_string(s.requests) + " in=" + std::to_string(s.bytesIn) +
               " out=" + std::to_string(s.bytesOut) + " cancels=" + std::to_string(s.cancels) +
               " clearhalts=" + std::to_string(s.clearHalts);
    }
    return "ERR usbdev: add, remove, halt, pad, rewind, stats, list or nodevice";
}

}  // namespace

void installSimDevices(HubSimulator& sim, SimDeviceTable& table)
{
    auto handler = [&sim, &table](HubSimulator::Client& c, const Message& m) {
        // The answer may leave later from a device's service thread: keep the client.
        std::shared_ptr<HubSimulator::Client> client = c.shared_from_this();
        // Writes under the client's write mutex, which is taken after the device's mutex; a closed
        // client (fd < 0) drops the answer.
        AnswerFn answer = [client](const uint8_t* frame, size_t size) {
            std::lock_guard<std::mutex> w(client->writeMutex);
            if (client->fd >= 0)
                writeAll(client->fd, frame, size);
        };
        std::shared_ptr<SimDevice> dev = table.find(m.address);
        if (!dev) {
            // Logged whether or not an answer is sent.
            sim.log("NODEVICE client=" + std::to_string(c.id) + " type=" + std::to_string(m.type) +
                    " address=" + std::to_string(m.address));
            // Transfer types without an answer give an empty vector and are never answered, even
            // in answer mode.
            std::vector<uint8_t> e = SimDevice::errorAnswer(m, kErrNoDevice);
            if (answerNoDevice && !e.empty())
                answer(e.data(), e.size());
            return;
        }
        dev->handle(m, answer);
    };
    // Only the request types are registered; the answer types go the other way and are not handled
    // here.
    for (uint8_t type : {kMsgCtrlTransfer, kMsgBulkIntTransfer, kMsgIsoTransfer, kMsgIsoTransfer2,
                         kMsgClearHalt, kMsgCancelTransfer})
        sim.setHandler(type, handler);
    // Lets the hub reach the devices by address, presumably for the bind answer's speed and
    // descriptors.
    sim.setDeviceLookup([&table](uint32_t address) { return table.find(address); });
    sim.setCommandExtension([&sim, &table](const std::vector<std::string>& w, std::string& reply) {
        // Returning false leaves any other command to the hub.
        if (w.empty() || w[0] != "usbdev")
            return false;
        reply = usbdevCommand(sim, table, w);
        return true;
    });
}

}  // namespace hub
