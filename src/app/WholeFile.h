// WholeFile: a file's whole content, read or replaced at once. A replacement never
// leaves a half file after a crash: the bytes go to a new temporary file in the same
// directory, are synced, and the temporary file is renamed over the path. No state, no
// locks; any thread.
#pragma once

#include "app/UniqueFd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

class WholeFile {
public:
    // Where a path leads: the directory that holds its end, held open, and the end's name
    // in it. What is done there goes through `dir` (openat, renameat), so a directory or
    // link swapped on the way after the walk changes nothing.
    struct End {
        UniqueFd dir;      // opened O_PATH
        std::string name;  // "." when the path names a directory the walk entered ("/")
        std::string path;  // the end as a path free of links; after a failure, where the walk stopped
        // The end is a link of the process file system (/proc/self/fd/2 behind /dev/stderr):
        // it names an open file, not a path, so the kernel follows it at the open.
        bool kernelLink = false;
    };
    // One directory the walk looked a name up in (".." excepted): who could put something
    // else there decides whether the walk can be trusted (FileTrustPolicy::otherWriters).
    struct Step {
        std::string dir;  // its path, free of links
        struct stat dirStat;
        bool entryExists;
        uid_t entryOwner;  // of the entry looked up, when it exists
    };

    // Resolves `path` (relative to the working directory unless absolute) one component
    // at a time from "/", applying the link rule to every link met, in a directory part
    // or at the end: a link that neither root nor this process's user owns is not
    // followed (FileTrustPolicy::mayFollow): EPERM, with `end.path` that link and
    // `linkOwner` (when given) its owner. ELOOP after 40 links; ENOENT or ENOTDIR when a
    // directory on the way is missing or is none (`end.path` names it). The end itself
    // need not exist; a link there is followed only when `followEnd`, and one of the
    // process file system is left for the open to follow (`end.kernelLink`). `steps`,
    // when given, receives every directory looked in, in order.
    static int resolve(const std::string& path, End& end, uid_t* linkOwner = nullptr,
                       std::vector<Step>* steps = nullptr, bool followEnd = true);

    // What resolve leaves in its `linkOwner` unless it refused a link.
    static constexpr uid_t kNoRefusedLink = uid_t(-1);
    // Why a walk or an open failed with `err`, in words: the link refused (`end.path`,
    // of `linkOwner`), else the error's text.
    static std::string failureWords(int err, const End& end, uid_t linkOwner);

    // Opens `path` with `flags` (and `mode` for a new file) after resolve has walked it,
    // in the directory the walk opened and never through a link put at the end since:
    // 0 with `fd` open, or resolve's error (EPERM, `end.path` and `linkOwner` naming a
    // link refused) or the open's. Without `followEnd` a link at the end is not followed
    // at all (ELOOP).
    static int openWalked(const std::string& path, int flags, mode_t mode, UniqueFd& fd, End& end,
                          uid_t* linkOwner = nullptr, bool followEnd = true);

    // Writes `bytes` as the file `path` with permission bits `mode`. The path is walked as
    // resolve does (its errors too), links in directory parts followed only when root or
    // this user owns them; a link at the end is replaced by rename, not followed. The
    // directory must exist. Returns 0, or the error number of the step that failed (the
    // temporary file is then removed and the old file is untouched).
    static int replace(const std::string& path, const std::string& bytes, mode_t mode);
    // The same for a file an administrator looks after: the path is resolved as resolve
    // does (with its errors), and the end is replaced in the directory the walk opened,
    // keeping its owner, group and permission bits (a new file gets `newMode`). Where the
    // end may be written but not replaced with its owner kept (the directory is closed to
    // us, or the owner cannot be given to a new file), it is rewritten in place instead.
    // `target` receives the path that was written (or where it failed).
    static int replaceKeeping(const std::string& path, const std::string& bytes, mode_t newMode,
                              std::string& target, uid_t* linkOwner = nullptr);
    // The most a file that a setting or option names may hold (as the configuration).
    static constexpr size_t kMaxReadBytes = size_t(4) << 20;
    // What readRegular leaves open when asked: the file and its stat.
    struct Opened {
        UniqueFd fd;
        struct stat st;
    };
    // Reads the whole of `path`, a file a setting or option names: walked as openWalked
    // does, opened non-blocking (a FIFO without a writer is never waited for) and read
    // only when it is a regular file of at most kMaxReadBytes. 0 with `bytes`; else the
    // error number (EPERM for a link refused, EINVAL for a file of another kind, EFBIG for
    // one too large, the walk's or the read's own) and `why` in words that end a sentence
    // about the path ("it is a FIFO, not a regular file", "it is 134217728 bytes, more
    // than the 4 MiB allowed"). `opened`, when given, keeps the file open (after success).
    static int readRegular(const std::string& path, std::string& bytes, std::string& why, Opened* opened = nullptr,
                           bool followEnd = true);
    // Appends everything left to read from `fd` to `bytes`; 0, or the read's error number.
    // With `limit`, EFBIG as soon as more than `limit` bytes would be appended.
    static int readAll(int fd, std::string& bytes, size_t limit = static_cast<size_t>(-1));
    // Writes all of `bytes` to `fd`; 0, or the write's error number. `written`, when
    // given, receives how many bytes went out (all of them, or those before the error).
    // A non-blocking `fd` with no room (a pipe its reader has not emptied) is waited for
    // up to `waitMs` each time, then EAGAIN.
    static int writeAll(int fd, const std::string& bytes, size_t* written = nullptr, int waitMs = 0);
};
