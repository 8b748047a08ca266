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
    // The same for a file an administrator looks after: a symbolic link is followed to its
    // target (as followLinks allows, with its errors), which is replaced in its own
    // directory and keeps its owner, group and permission bits (a new file gets
    // `newMode`). Where the target may be written but not replaced with its owner kept
    // (the directory is closed to us, or the owner cannot be given to a new file), it is
    // rewritten in place instead. `target` receives the path that was written (or failed).
    static int replaceKeeping(const std::string& path, const std::string& bytes, mode_t newMode,
                              std::string& target, uid_t* linkOwner = nullptr);
    // The path a chain of symbolic links at `path` ends at (`path` itself when it is no
    // link); the end need not exist. ELOOP after 40 links. A link that neither root nor
    // this process's user owns is not followed (FileTrustPolicy::mayFollow): EPERM, with
    // `target` that link and `linkOwner` (when given) its owner.
    static int followLinks(const std::string& path, std::string& target, uid_t* linkOwner = nullptr);
    // Appends everything left to read from `fd` to `bytes`; 0, or the read's error number.
    // With `limit`, EFBIG as soon as more than `limit` bytes would be appended.
    static int readAll(int fd, std::string& bytes, size_t limit = static_cast<size_t>(-1));
    // Writes all of `bytes` to `fd`; 0, or the write's error number.
    static int writeAll(int fd, const std::string& bytes);
};
