#include "app/WholeFile.h"

#include "app/FileTrustPolicy.h"
#include "app/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <vector>

namespace {

// Overwrites a regular file's content where it stands: for a file we may write but not
// replace. Not safe against a crash half-way, so only the fallback.
int rewriteInPlace(int dir, const std::string& name, const std::string& bytes)
{
    UniqueFd fd(openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    struct stat st;
    int err = fstat(fd.get(), &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (err == 0)
        err = WholeFile::writeAll(fd.get(), bytes);
    if (err == 0 && ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        err = errno;
    if (err == 0 && fsync(fd.get()) != 0)
        err = errno;
    return err;
}

// Creates a new file named `name`, a dot and six random characters in `dir`, mode 0600,
// as mkostemp does in a path; its descriptor (with `tmp` its name), or -1 with errno.
int createTemporary(int dir, const std::string& name, std::string& tmp)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
            return -1;
        tmp = name + ".";
        for (unsigned char c : random)
            tmp += kChars[c % (sizeof kChars - 1)];
        const int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Fills the new temporary file `fd` (named `tmp` in `dir`), unless `err` already says a
// step failed, and renames it over `name`; the temporary file goes on any failure.
int commit(int fd, int dir, const std::string& tmp, const std::string& name, const std::string& bytes, int err)
{
    if (err == 0)
        err = WholeFile::writeAll(fd, bytes);
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    close(fd);
    if (err == 0 && renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlinkat(dir, tmp.c_str(), 0);
    return err;
}

// A new file `name` in `dir` holding `bytes`, with mode `mode`.
int replaceAt(int dir, const std::string& name, const std::string& bytes, mode_t mode)
{
    std::string tmp;
    const int fd = createTemporary(dir, name, tmp);
    if (fd < 0)
        return errno;
    return commit(fd, dir, tmp, name, bytes, fchmod(fd, mode) == 0 ? 0 : errno);
}

std::string joined(const std::string& dir, const std::string& name)
{
    return dir == "/" ? dir + name : dir + "/" + name;
}

std::string parentOf(const std::string& dir)
{
    const size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

// Puts the components of `path` on `todo` so that the first is taken first (from the back).
void pushComponents(const std::string& path, std::vector<std::string>& todo)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

// What a file that is no regular file is, as "it is a FIFO".
std::string kindWords(mode_t mode)
{
    if (S_ISDIR(mode))
        return "it is a directory";
    if (S_ISFIFO(mode))
        return "it is a FIFO";
    if (S_ISSOCK(mode))
        return "it is a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "it is a device";
    return "it is of an unknown kind";
}

std::string tooLarge(unsigned long long size)
{
    return "it is " + std::to_string(size) + " bytes, more than the " + std::to_string(WholeFile::kMaxReadBytes >> 20) +
           " MiB allowed";
}

}  // namespace

int WholeFile::resolve(const std::string& path, End& end, uid_t* linkOwner, std::vector<Step>* steps,
                       bool followEnd)
{
    std::string start = path;
    if (start.empty() || start[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return errno;
        start = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> todo;  // components still to walk, the next one last
    pushComponents(start, todo);
    // Every directory on the way is held open while the next name is looked up in it, and
    // every entry is opened without following it: what is checked is what is used.
    end.path = "/";
    end.kernelLink = false;
    end.dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (end.dir.get() < 0)
        return errno;
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        const std::string here = name == ".." ? parentOf(end.path) : joined(end.path, name);
        UniqueFd entry(openat(end.dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        const int err = entry.get() < 0 || fstat(entry.get(), &st) != 0 ? errno : 0;
        if (err != 0 && err != ENOENT) {
            end.path = here;
            return err;
        }
        if (steps && name != "..") {
            Step step{end.path, {}, err == 0, err == 0 ? st.st_uid : uid_t(0)};
            if (fstat(end.dir.get(), &step.dirStat) == 0)
                steps->push_back(step);
        }
        const bool last = todo.empty();
        if (err == 0 && S_ISLNK(st.st_mode) && (followEnd || !last)) {
            end.path = here;
            if (!FileTrustPolicy::mayFollow(st.st_uid, geteuid())) {
                if (linkOwner)
                    *linkOwner = st.st_uid;
                return EPERM;
            }
            struct statfs fs;
            if (last && fstatfs(end.dir.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
                end.name = name;
                end.kernelLink = true;
                return 0;
            }
            if (++links > 40)
                return ELOOP;
            char buf[PATH_MAX];
            const ssize_t n = readlinkat(entry.get(), "", buf, sizeof buf);
            if (n < 0)
                return errno;
            if (static_cast<size_t>(n) >= sizeof buf)
                return ENAMETOOLONG;
            if (n == 0)
                return ENOENT;
            // A relative link goes on from the directory that holds it.
            end.path = parentOf(here);
            if (buf[0] == '/') {
                end.path = "/";
                end.dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (end.dir.get() < 0)
                    return errno;
            }
            std::vector<std::string> more;
            pushComponents(std::string(buf, static_cast<size_t>(n)), more);
            todo.insert(todo.end(), more.begin(), more.end());
            continue;
        }
        if (last) {
            end.name = name;
            end.path = here;
            return 0;
        }
        end.path = here;
        if (err != 0)
            return ENOENT;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        end.dir.reset(entry.release());
    }
    end.name = ".";
    return 0;
}

std::string WholeFile::failureWords(int err, const End& end, uid_t linkOwner)
{
    if (err == EPERM && linkOwner != kNoRefusedLink)
        return FileTrustPolicy::refusedLink(end.path, linkOwner, geteuid());
    return strerror(err);
}

int WholeFile::openWalked(const std::string& path, int flags, mode_t mode, UniqueFd& fd, End& end, uid_t* linkOwner,
                          bool followEnd)
{
    fd.reset();
    if (int err = resolve(path, end, linkOwner, nullptr, followEnd))
        return err;
    fd.reset(openat(end.dir.get(), end.name.c_str(), flags | O_CLOEXEC | (end.kernelLink ? 0 : O_NOFOLLOW), mode));
    return fd.get() < 0 ? errno : 0;
}

int WholeFile::replace(const std::string& path, const std::string& bytes, mode_t mode)
{
    End end;
    if (int err = resolve(path, end, nullptr, nullptr, false))
        return err;
    return replaceAt(end.dir.get(), end.name, bytes, mode);
}

int WholeFile::replaceKeeping(const std::string& path, const std::string& bytes, mode_t newMode,
                              std::string& target, uid_t* linkOwner)
{
    End end;
    const int walked = resolve(path, end, linkOwner);
    // Where the walk stopped is named only for a link it refused.
    target = walked == 0 || walked == EPERM ? end.path : path;
    if (walked != 0)
        return walked;
    const int dir = end.dir.get();
    struct stat st;
    if (fstatat(dir, end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? replaceAt(dir, end.name, bytes, newMode) : errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;  // a link put there since the walk: not followed unchecked

    std::string tmp;
    const int fd = createTemporary(dir, end.name, tmp);
    if (fd < 0)
        return errno == EACCES ? rewriteInPlace(dir, end.name, bytes) : errno;
    // Owner first: a change of owner clears set-id bits that the mode then puts back.
    int err = fchown(fd, st.st_uid, st.st_gid) == 0 ? 0 : errno;
    if (err == EPERM) {
        close(fd);
        unlinkat(dir, tmp.c_str(), 0);
        return rewriteInPlace(dir, end.name, bytes);
    }
    if (err == 0 && fchmod(fd, st.st_mode & 07777) != 0)
        err = errno;
    return commit(fd, dir, tmp, end.name, bytes, err);
}

int WholeFile::readRegular(const std::string& path, std::string& bytes, std::string& why, Opened* opened,
                           bool followEnd)
{
    bytes.clear();
    End end;
    UniqueFd fd;
    uid_t linkOwner = kNoRefusedLink;
    struct stat st;
    int err = openWalked(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd, end, &linkOwner, followEnd);
    if (err == 0 && fstat(fd.get(), &st) != 0)
        err = errno;
    // A socket cannot be opened at all (ENXIO): its kind is what the refusal names.
    if (err != 0 && (err != ENXIO || fstatat(end.dir.get(), end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                     S_ISREG(st.st_mode))) {
        why = failureWords(err, end, linkOwner);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        why = kindWords(st.st_mode) + ", not a regular file";
        return EINVAL;
    }
    // The size first: a file far too large is refused before anything is read; one that
    // grows while it is read is cut off at the bound.
    if (static_cast<unsigned long long>(st.st_size) > kMaxReadBytes) {
        why = tooLarge(static_cast<unsigned long long>(st.st_size));
        return EFBIG;
    }
    err = readAll(fd.get(), bytes, kMaxReadBytes);
    if (err != 0) {
        why = err == EFBIG ? "it grew past the " + std::to_string(kMaxReadBytes >> 20) + " MiB allowed while read"
                           : std::string(strerror(err));
        bytes.clear();
        return err;
    }
    if (opened) {
        opened->fd.reset(fd.release());
        opened->st = st;
    }
    return 0;
}

int WholeFile::readAll(int fd, std::string& bytes, size_t limit)
{
    char buf[4096];
    size_t taken = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (static_cast<size_t>(n) > limit - taken)
            return EFBIG;
        taken += static_cast<size_t>(n);
        bytes.append(buf, static_cast<size_t>(n));
    }
}

int WholeFile::writeAll(int fd, const std::string& bytes, size_t* written, int waitMs)
{
    size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // A non-blocking descriptor that is full: a pipe's reader has not read yet.
            struct pollfd room = {fd, POLLOUT, 0};
            const int ready = poll(&room, 1, waitMs);
            if (ready > 0 || (ready < 0 && errno == EINTR))
                continue;
            err = ready == 0 ? EAGAIN : errno;
            break;
        }
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (written)
        *written = done;
    return err;
}
