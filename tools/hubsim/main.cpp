// hubsim: a hub simulator for tests.
//   hubsim [--port N] [--log FILE] [--log-payload-max N] [--config "cmd; cmd"]
// Prints "PORT <n>" when it listens, then reads one command per line on standard input
// and answers "OK ..." or "ERR ..." on standard output. End of input or "quit" stops it.
// Commands: set k=v..., pong on|off, hello, device k=v... (sent now unless now=0, and
// remembered for later logins unless remember=0), forget, timerequest,
// bind address=N [speed=N descriptors=HEX name=TEXT password=TEXT bindstatus=N|auto
// unbindstatus=N|auto|none record=0|1] (what binds and unbinds of that device answer;
// unbindstatus=none: no answer; record=0: no device record follows a successful bind), send type=N [address=N requestid=N timeout=N payload=HEX zeros=N fill=N,HH count=N]
// (with count= answers OK sent=<frames written>), raw HEX,
// malformed bigsize|zerozero|shortbody|badlz4|shortblock, close, reset, clients, quit;
// any of them takes client=N to address one client instead of all. Simulated USB
// devices: usbdev ... (SimDeviceCommands.cpp).
#include "HubSimulator.h"
#include "SimDevice.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    hub::Options options;
    std::string config;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            options.port = uint16_t(std::stoul(next()));
        else if (a == "--log")
            options.logPath = next();
        else if (a == "--log-payload-max")
            options.logPayloadMax = std::stoul(next());
        else if (a == "--config")
            config = next();
        else {
            fprintf(stderr, "usage: hubsim [--port N] [--log FILE] [--log-payload-max N] [--config \"cmd; cmd\"]\n");
            return 2;
        }
    }
    hub::HubSimulator sim;
    hub::SimDeviceTable simDevices;
    hub::installSimDevices(sim, simDevices);
    std::string why;
    if (!sim.start(options, why)) {
        fprintf(stderr, "hubsim: %s\n", why.c_str());
        return 1;
    }
    // Commands given up front apply before the first client can log in.
    size_t pos = 0;
    while (pos <= config.size() && !config.empty()) {
        size_t end = config.find(';', pos);
        std::string cmd = config.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::string reply = sim.command(cmd);
        if (reply.rfind("ERR", 0) == 0) {
            fprintf(stderr, "hubsim: %s: %s\n", cmd.c_str(), reply.c_str());
            return 2;
        }
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    printf("PORT %u\n", unsigned(sim.port()));
    fflush(stdout);
    std::string line;
    while (!sim.stopRequested() && std::getline(std::cin, line)) {
        printf("%s\n", sim.command(line).c_str());
        fflush(stdout);
    }
    sim.stop();
    return 0;
}
