#include "app/ExitWatchdog.h"

#include "app/CustomLog.h"
#include "app/WholeFile.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {
std::atomic<bool> armed{false};
std::atomic<const char*> step{"handling the exit request"};
}  // namespace

std::string ExitWatchdog::recordText(std::chrono::milliseconds limit, const char* where)
{
    char text[256];
    snprintf(text, sizeof text, "The exit did not end within %ld ms, still %s; ending the process now",
             long(limit.count()), where);
    return text;
}

void ExitWatchdog::reached(const char* where)
{
    step.store(where);
}

void ExitWatchdog::arm(std::chrono::milliseconds limit, const Target& target)
{
    if (armed.exchange(true))
        return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::thread([deadline, limit, target] {
        std::this_thread::sleep_until(deadline);
        const std::string text = recordText(limit, step.load());
        fprintf(stderr, "%s\n", text.c_str());
        fflush(stderr);
        if (!target.logFile.empty()) {
            const std::string line(CustomLog::formatLine(wxLOG_Warning, wxString::FromUTF8(text)).utf8_str());
            int fd = open(target.logFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                WholeFile::writeAll(fd, line + "\n");
                close(fd);
            }
        } else if (target.systemLog) {
            syslog(LOG_WARNING, "%s", text.c_str());
        }
        if (!target.pidFile.empty())
            unlink(target.pidFile.c_str());
        _exit(0);
    }).detach();
}
