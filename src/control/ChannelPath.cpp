#include "control/ChannelPath.h"

#include "app/ErrnoText.h"
#include "app/UniqueFd.h"
#include "control/ChannelPathPolicy.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

int ChannelPath::maxRounds = 64;

namespace {

using Policy = ChannelPathPolicy;

int openFlags(mode_t type)
{
    // Opening a FIFO to read without blocking waits for nobody.
    return (type == S_IFDIR ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC;
}

bool removeEntry(const std::string& name, bool directory)
{
    return (directory ? rmdir(name.c_str()) : unlink(name.c_str())) == 0;
}

// A name next to `path` that nobody can guess: "<path>.<pid>-<random>".
std::string uniqueName(const std::string& path)
{
    static std::random_device source;
    char tail[48];
    snprintf(tail, sizeof tail, ".%d-%08x%08x", int(getpid()), unsigned(source()), unsigned(source()));
    return path + tail;
}

// A new entry of ours under a unique name next to `path`, held open in `fd` (its identity
// in `st`) with exactly `mode`. False with errno set.
bool makeFresh(const std::string& path, mode_t type, mode_t mode, std::string& name, UniqueFd& fd, struct stat& st)
{
    for (int tries = 0; tries < 8; ++tries) {
        name = uniqueName(path);
        int made = type == S_IFIFO ? mknod(name.c_str(), S_IFIFO | mode, 0) : mkdir(name.c_str(), mode);
        if (made != 0 && errno == EEXIST)
            continue;
        if (made != 0)
            return false;
        // The mode is set through a descriptor of the entry made, whatever the file-creation mask.
        fd.reset(open(name.c_str(), openFlags(type)));
        if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && (st.st_mode & S_IFMT) == type &&
            ((st.st_mode & 07777) == mode || (fchmod(fd.get(), mode) == 0 && fstat(fd.get(), &st) == 0)) &&
            Policy::isOurs(st, type, mode, geteuid()))
            return true;
        int err = fd.get() < 0 ? errno : EPERM;
        fd.reset();
        removeEntry(name, type == S_IFDIR);
        errno = err;
        return false;
    }
    errno = EEXIST;
    return false;
}

// Our own entry at `path`, opened without following links, ours with exactly `mode`
// (a directory's mode is set first).
bool usable(const std::string& path, mode_t type, mode_t mode)
{
    UniqueFd entry(open(path.c_str(), openFlags(type)));
    struct stat st;
    if (entry.get() < 0 || fstat(entry.get(), &st) != 0 || !Policy::isOurs(st, type, st.st_mode & 07777, geteuid()))
        return false;
    if ((st.st_mode & 07777) != mode && (fchmod(entry.get(), mode) != 0 || fstat(entry.get(), &st) != 0))
        return false;
    return Policy::isOurs(st, type, mode, geteuid());
}

// The entry at `path` is the very one held in `fd`.
bool placed(const std::string& path, mode_t type, const struct stat& fresh)
{
    UniqueFd entry(open(path.c_str(), openFlags(type)));
    struct stat st;
    return entry.get() >= 0 && fstat(entry.get(), &st) == 0 && st.st_dev == fresh.st_dev && st.st_ino == fresh.st_ino;
}

// Clears away what was moved from `path` to `aside`: removed unless it is a directory
// with something in it. The line that says what happened.
wxString clearAside(const std::string& aside, const std::string& path)
{
    struct stat st;
    if (lstat(aside.c_str(), &st) != 0)
        return wxString::Format("IPC Server took %s over", path);
    std::string what = Policy::describe(st, geteuid());
    if (removeEntry(aside, S_ISDIR(st.st_mode)))
        return wxString::Format("IPC Server removed %s at %s", what, path);
    return wxString::Format("IPC Server moved %s from %s aside to %s", what, path, aside);
}

// Where the file system cannot exchange two entries or refuse to replace one: the old
// entry is renamed aside (the path stands empty for a moment) and the new one put in
// place by a link (a FIFO) or a rename (a directory, which replaces only an empty one).
int renameWithout(const std::string& fresh, const std::string& path, bool found, mode_t type, std::string& aside)
{
    if (found) {
        aside = uniqueName(path);
        return rename(path.c_str(), aside.c_str());
    }
    if (type == S_IFDIR)
        return rename(fresh.c_str(), path.c_str());
    if (link(fresh.c_str(), path.c_str()) != 0)
        return -1;
    unlink(fresh.c_str());
    return 0;
}

}  // namespace

wxString ChannelPath::take(const std::string& path, mode_t type, mode_t mode, const char* makeFailText,
                           std::vector<wxString>& notes)
{
    const uid_t me = geteuid();
    std::string fresh;
    UniqueFd freshFd;
    struct stat freshSt;
    wxString error;
    bool done = false;
    for (int round = 0; round < maxRounds && !done && error.empty(); ++round) {
        struct stat st;
        const bool found = lstat(path.c_str(), &st) == 0;
        if (!found && errno != ENOENT) {
            int err = errno;
            error = wxString::Format("IPC Server cannot use %s: lstat failed, %s", path, ErrnoText::of(err));
            break;
        }
        if (Policy::decide(found, st, type, mode, me) == Policy::Action::Use) {
            done = usable(path, type, mode);
            continue;
        }
        if (fresh.empty() && !makeFresh(path, type, mode, fresh, freshFd, freshSt)) {
            int err = errno;
            fresh.clear();
            error = wxString::Format(makeFailText, path, ErrnoText::of(err));
            break;
        }
        // One step: the path holds the old entry or ours, never nothing, and never
        // something that slipped in between (that fails the rename and costs a round).
        std::string aside;
        int r = found ? renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE)
                      : renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (r == 0 && found)
            aside = fresh;
        if (r != 0 && (errno == EINVAL || errno == ENOSYS))
            r = renameWithout(fresh, path, found, type, aside);
        if (r != 0) {
            int err = errno;
            if (err == ENOENT || err == EEXIST || err == ENOTEMPTY || err == EISDIR || err == ENOTDIR)
                continue;  // the path changed under us
            if (found)
                error = wxString::Format("IPC Server cannot use %s: %s is there and cannot be moved aside, %s", path,
                                         Policy::describe(st, me), ErrnoText::of(err));
            else
                error = wxString::Format(makeFailText, path, ErrnoText::of(err));
            break;
        }
        if (!aside.empty())
            notes.push_back(clearAside(aside, path));
        if (aside == fresh || !found) {
            // Ours left its unique name for the path.
            fresh.clear();
            done = placed(path, type, freshSt);
            freshFd.reset();
        }
    }
    if (!fresh.empty())
        removeEntry(fresh, type == S_IFDIR);
    if (done)
        return "";
    if (error.empty()) {
        struct stat st;
        std::string what = lstat(path.c_str(), &st) == 0 ? Policy::describe(st, me) : "nothing";
        error = wxString::Format("IPC Server cannot use %s: %s is there, not %s of this user with mode %04o", path,
                                 what, type == S_IFDIR ? "a directory" : "a FIFO", unsigned(mode));
    }
    return error;
}
