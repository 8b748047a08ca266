/*
 * Holds the single process-wide Platform and fills it. It resets the record to defaults and sets
 * the /tmp command-channel paths. It switches to the /data/data paths when the uname version or
 * the directory check indicates Android.
 */
#include "app/Platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/utsname.h>

std::atomic<bool> Platform::mainEntered{false};

Platform& Platform::get()
{
    static Platform platform;
    return platform;
}

void Platform::detectPlatform()
{
    Platform& p = get();
    // Resets every field, processExitCode included, so a repeated call starts from defaults.
    p = Platform();
    p.ipcRequestPath = "/tmp/zkclient";
    p.ipcResponsePath = "/tmp/zkclient_response";
    struct utsname u;
    if (uname(&u) != 0) {
        int err = errno;
        fprintf(stderr, "Warning, error %d (%s) calling uname, using platform defaults", err, strerror(err));
        // On failure the /tmp paths and isAndroid 0 remain.
        return;
    }
    struct stat st;
    bool dataDir = stat("/data/data", &st) == 0 && S_ISDIR(st.st_mode);
    if (strstr(u.version, "ANDROID") != nullptr || dataDir) {
        p.ipcRequestPath = "/data/data/zkclient_ipc";
        p.ipcResponsePath = "/data/data/zkclient_ipc_response";
        p.isAndroid = 1;
    }
}
