// WholeFile: a file's whole content, read or replaced at once. A replacement never
// leaves a half file after a crash: the bytes go to a new temporary file in the same
// directory, are synced, and the temporary file is renamed over the path. No state, no
// locks; any thread.
#pragma once

#include <sys/types.h>

#include <string>

class WholeFile {
public:
    // Writes `bytes` as the file `path` with permission bits `mode`. rename replaces what
    // stands at the path (a link included) without following it; the directory must
    // exist. Returns 0, or the error number of the step that failed (the temporary file
    // is then removed and the old file is untouched).
    static int replace(const std::string& path, const std::string& bytes, mode_t mode);
    // Appends everything left to read from `fd` to `bytes`; 0, or the read's error number.
    static int readAll(int fd, std::string& bytes);
    // Writes all of `bytes` to `fd`; 0, or the write's error number.
    static int writeAll(int fd, const std::string& bytes);
};
