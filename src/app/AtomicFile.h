// AtomicFile: replaces a file's whole content so that a crash never leaves a half file:
// the bytes go to a new temporary file in the same directory, are synced, and the
// temporary file is renamed over the path. No state, no locks; any thread.
#pragma once

#include <sys/types.h>

#include <string>

class AtomicFile {
public:
    // Writes `bytes` as the file `path` with permission bits `mode`. rename replaces what
    // stands at the path (a link included) without following it; the directory must
    // exist. Returns 0, or the error number of the step that failed (the temporary file
    // is then removed and the old file is untouched).
    static int replace(const std::string& path, const std::string& bytes, mode_t mode);
};
