// Platform: the process-wide platform record, filled by detectPlatform() in main before
// any thread or the application object exists, and only read afterwards.
#pragma once

#include <atomic>
#include <string>

class Platform {
public:
    int isAndroid = 0;
    std::string ipcRequestPath;
    std::string ipcResponsePath;
    int processExitCode = 0;

    static Platform& get();
    // Sets the command-channel paths for this kernel (Android when the kernel version
    // says "ANDROID" or "/data/data" exists).
    static void detectPlatform();

    // Set by main just before the framework starts; the application factory creates
    // nothing while it is false.
    static std::atomic<bool> mainEntered;
};
