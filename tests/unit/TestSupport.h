// Helpers shared by unit tests: a log target that records what was logged, a
// temporary directory, and an assertion-handler capture.
#pragma once

#include "LogCapture.h"

#include <wx/log.h>
#include <wx/string.h>

#include <functional>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with its content at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// Counts failed assertions (and keeps the last message) while in scope.
class AssertCapture {
public:
    AssertCapture();
    ~AssertCapture();
    static int count;
    static wxString lastMessage;

private:
    wxAssertHandler_t previous;
};

std::string readWholeFile(const std::string& path);
// Runs `fn` with the standard stream `stream` (1 or 2) sent to a file and returns what it wrote.
std::string captureStream(int stream, const std::function<void()>& fn);
inline std::string captureStderr(const std::function<void()>& fn)
{
    return captureStream(2, fn);
}
// A TCP port on 127.0.0.1 that nothing listens on right now.
int unusedPort();
// True once the other end of `fd`'s socket pair is closed (its holder let it go).
bool peerClosed(int fd);
void writeWholeFile(const std::string& path, const std::string& content);
