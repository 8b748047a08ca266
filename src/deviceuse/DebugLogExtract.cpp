/*
 * Copies the log lines between "<marker>, 1" and "<marker>, 0" into a new file. take tracks
 * whether the current line is inside a period. extractFile reads the log with getline, writes the
 * kept lines to a mkostemp temporary beside the target, sets its mode, flushes it and renames it
 * over the target. On any failure it removes the temporary instead.
 */
#include "deviceuse/DebugLogExtract.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Owns a stdio stream and closes it at the end of the scope.
struct StreamCloser {
    FILE* f;
    ~StreamCloser()
    {
        if (f)
            fclose(f);
    }
};

}  // namespace

DebugLogExtract::DebugLogExtract(const std::string& marker) : startText(marker + ", 1"), endText(marker + ", 0")
{
}

bool DebugLogExtract::take(const std::string& line)
{
    if (!inside) {
        // The start line itself is kept; inside, the end line is kept too and closes the period,
        // so a later start opens a new one.
        inside = line.find(startText) != std::string::npos;
        return inside;
    }
    if (line.find(endText) != std::string::npos)
        inside = false;
    return true;
}

int DebugLogExtract::extractFile(const std::string& logPath, const std::string& outPath, const std::string& marker)
{
    int in = open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    StreamCloser reader{fdopen(in, "r")};
    if (!reader.f) {
        int err = errno;
        close(in);
        return err;
    }

    // mkostemp replaces the six Xs with a unique suffix in the target's own directory, so the
    // later rename stays within one file system.
    std::string tmp = outPath + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int out = mkostemp(name.data(), O_CLOEXEC);  // a new file of our own, never a link
    if (out < 0)
        return errno;
    StreamCloser writer{fdopen(out, "w")};
    if (!writer.f) {
        int err = errno;
        close(out);
        unlink(name.data());
        return err;
    }

    DebugLogExtract filter(marker);
    int err = 0;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    errno = 0;
    while ((n = getline(&line, &cap, reader.f)) >= 0) {
        std::string text(line, static_cast<size_t>(n));
        // The newline is dropped only for matching; the written line keeps it, and a last line
        // without one is written without one.
        std::string bare = text;
        if (!bare.empty() && bare.back() == '\n')
            bare.pop_back();
        if (filter.take(bare) && fwrite(text.data(), 1, text.size(), writer.f) != text.size()) {
            // A short write that leaves errno at 0 still reports EIO, so a failure never returns
            // 0.
            err = errno ? errno : EIO;
            break;
        }
    }
    if (err == 0 && ferror(reader.f))
        err = errno ? errno : EIO;
    free(line);
    // The mode is set on the descriptor, because mkostemp creates the file owner-only.
    if (err == 0 && fchmod(out, 0644) != 0)
        err = errno;
    if (fflush(writer.f) != 0 && err == 0)
        err = errno;
    fclose(writer.f);
    writer.f = nullptr;
    // Only a complete, flushed file replaces the target; otherwise the temporary is unlinked and
    // the target is left as it was.
    if (err == 0 && rename(name.data(), outPath.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlink(name.data());
    return err;
}
