// DebugLogExtract: picks the system-log lines of one debug-mode period and writes them to
// the extract file.
//
// `take` is a pure line filter (no I/O); `extractFile` streams a log file through it into
// a new file that replaces the target path without following a link standing there.
// Main thread only; no lock.
#pragma once

#include <string>

class DebugLogExtract {
public:
    explicit DebugLogExtract(const std::string& marker);

    // True when `line` belongs to the extract: from a line holding "<marker>, 1" through
    // the next line holding "<marker>, 0" (plain text comparison).
    bool take(const std::string& line);

    // Writes the lines of `logPath` that `take` keeps to `outPath` (mode 0644, replaced
    // by rename, so a link at `outPath` is replaced and its target never written).
    // Returns 0 or the error number of the first failure.
    static int extractFile(const std::string& logPath, const std::string& outPath, const std::string& marker);

private:
    std::string startText;
    std::string endText;
    bool inside = false;
};
