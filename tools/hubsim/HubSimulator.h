// HubSimulator: a hub (server side) on loopback for tests. It accepts clients, answers
// MSG_LOGIN with the hello and its remembered device records, answers pings, asks for
// the time, logs every message it receives, and misbehaves on command.
//
// Threads: one accept thread; one reader thread per client, which also answers (pongs,
// the hello) on that client's stream; command() on the caller's thread. Locks:
// `mutex` guards the client list, the settings and the remembered devices; each
// client's `writeMutex` guards its descriptor and every write to it (a client's fd is
// closed only by its own reader thread, under writeMutex, so a command never writes to
// a reused number). Lock order: mutex, then a writeMutex. The log has its own lock.
//
// Bind, unbind and password binds are answered from the device records and the device
// model (HubDeviceModel.h), which holds what a bind answer carries; a successful one is
// followed by the device's record, now in use by that client, to every client (all
// clients share the hello's uuid). When a client's connection ends, the devices it bound
// are free again (as a server frees a lost client's devices) and their records say so.
//
// To grow: setHandler() registers a handler per message type (bind, unbind, transfers)
// that runs on the client's reader thread, so a fast data path needs no extra hop.
#pragma once

#include "HubDeviceModel.h"
#include "HubFrame.h"
#include "HubPayloads.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hub {

class SimDevice;

struct Options {
    uint16_t port = 0;
    std::string logPath;            // "" logs to standard output
    size_t logPayloadMax = 65536;   // payload bytes written in hex per message
};

class HubSimulator {
public:
    struct Client : std::enable_shared_from_this<Client> {
        int id = 0;
        int fd = -1;
        std::mutex writeMutex;
        std::thread reader;
        std::atomic<bool> ended{false};
        // Who the client is, as a bind records it: set before its reader starts
        // (address) and by its login, both read only on its reader thread.
        uint8_t peerIp4[4] = {};
        std::string user, hostname;
    };
    using Handler = std::function<void(Client&, const Message&)>;

    ~HubSimulator();
    bool start(const Options& options, std::string& why);
    uint16_t port() const { return boundPort; }
    // Runs one command line; the reply starts with "OK" or "ERR".
    std::string command(const std::string& line);
    void stop();
    bool stopRequested() const { return quit.load(); }

    void setHandler(uint8_t type, Handler handler);
    // Sends to one client; false when it is gone or the write failed.
    bool sendTo(Client& c, const Message& m);
    bool sendRaw(Client& c, const std::vector<uint8_t>& bytes);
    void log(const std::string& line);
    DeviceModel& deviceModel() { return model; }

    // Simulated USB devices (SimDevice.h): the lookup by address that bind answers and
    // transfers use, and the command verbs they add. Both are set before start().
    using DeviceLookup = std::function<std::shared_ptr<SimDevice>(uint32_t address)>;
    using CommandExtension = std::function<bool(const std::vector<std::string>& words, std::string& reply)>;
    void setDeviceLookup(DeviceLookup lookup) { deviceLookup = std::move(lookup); }
    std::shared_ptr<SimDevice> findSimDevice(uint32_t address) { return deviceLookup ? deviceLookup(address) : nullptr; }
    void setCommandExtension(CommandExtension extension) { commandExtension = std::move(extension); }

private:
    std::string runCommand(const std::string& line);
    void acceptLoop();
    void readLoop(std::shared_ptr<Client> c);
    void onLogin(Client& c, const Message& m);
    void sendHello(Client& c);
    std::vector<std::shared_ptr<Client>> targets(int clientId);
    // Bind, password bind and unbind (HubBind.cpp); false for any other type.
    bool answerRequest(Client& c, const Message& m);
    void onBind(Client& c, const Message& m, bool withPassword);
    void onUnbind(Client& c, const Message& m);
    // Stores the record (by address) and sends it to every client.
    void updateDevice(const DeviceSpec& d);
    // Frees every device that the client `clientId` bound and still holds.
    void releaseDevicesOf(int clientId);

    Options options;
    int listenFd = -1;
    uint16_t boundPort = 0;
    std::thread acceptThread;
    std::atomic<bool> quit{false};

    std::mutex mutex;
    std::vector<std::shared_ptr<Client>> clients;
    int nextClientId = 1;
    HelloSpec hello;
    std::vector<DeviceSpec> devices;
    std::map<uint32_t, int> boundBy;  // device address -> the client whose bind holds it
    bool autoHello = true;
    bool answerPings = true;
    bool askTimeAfterHello = false;
    uint32_t compressLimit = 384;
    std::map<uint8_t, Handler> handlers;
    DeviceModel model;
    DeviceLookup deviceLookup;
    CommandExtension commandExtension;

    std::mutex logMutex;
    FILE* logFile = nullptr;
};

}  // namespace hub
