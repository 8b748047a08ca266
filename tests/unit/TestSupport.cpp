/*
 * Test helpers built on POSIX calls: a scoped temporary directory, a scoped swap of the wx
 * assertion handler that counts failures into static fields, whole-file read and write,
 * redirection of a standard descriptor into a file, and loopback socket probes. captureStream
 * builds on TempDir and readWholeFile, so its capture file is removed when the call returns.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

TempDir::TempDir()
{
    char tmpl[] = "/tmp/zkcl-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    // When mkdtemp fails, dir falls back to /tmp, and the destructor's prefix check then leaves
    // /tmp alone.
    dir = d ? d : "/tmp";
}

TempDir::~TempDir()
{
    if (dir.rfind("/tmp/zkcl-test-", 0) == 0) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

int AssertCapture::count = 0;
wxString AssertCapture::lastMessage;

namespace {
void countingHandler(const wxString&, int, const wxString&, const wxString&, const wxString& msg)
{
    ++AssertCapture::count;
    AssertCapture::lastMessage = msg;
}
}

AssertCapture::AssertCapture()
{
    count = 0;
    lastMessage.clear();
    previous = wxSetAssertHandler(countingHandler);
}

AssertCapture::~AssertCapture()
{
    wxSetAssertHandler(previous);
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string captureStream(int stream, const std::function<void()>& fn)
{
    TempDir d;
    // Both C streams are flushed before and after the swap, so buffered output lands on the side
    // it was written for.
    fflush(stdout);
    fflush(stderr);
    int saved = dup(stream);
    int fd = open(d.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, stream);
    close(fd);
    fn();
    fflush(stdout);
    fflush(stderr);
    dup2(saved, stream);
    close(saved);
    return readWholeFile(d.file("out"));
}

void writeWholeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool peerClosed(int fd)
{
    char byte;
    // recv returns 0 only on an orderly close; with MSG_DONTWAIT and no data pending it returns
    // -1, so a live but idle peer gives false.
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

int unusedPort()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back; closing the socket
    // frees the port again.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}
