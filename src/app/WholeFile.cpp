#include "app/WholeFile.h"

#include "app/FileTrustPolicy.h"
#include "app/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// Overwrites a regular file's content where it stands: for a file we may write but not
// replace. Not safe against a crash half-way, so only the fallback.
int rewriteInPlace(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (err == 0)
        err = WholeFile::writeAll(fd, bytes);
    if (err == 0 && ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
        err = errno;
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    close(fd);
    return err;
}

// Fills the new temporary file `fd` (named `name`), unless `err` already says a step
// failed, and renames it over `path`; the temporary file goes on any failure.
int commit(int fd, const char* name, const std::string& path, const std::string& bytes, int err)
{
    if (err == 0)
        err = WholeFile::writeAll(fd, bytes);
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    close(fd);
    if (err == 0 && rename(name, path.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlink(name);
    return err;
}

}  // namespace

int WholeFile::replace(const std::string& path, const std::string& bytes, mode_t mode)
{
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0)
        return errno;
    return commit(fd, name.data(), path, bytes, fchmod(fd, mode) == 0 ? 0 : errno);
}

int WholeFile::followLinks(const std::string& path, std::string& target, uid_t* linkOwner)
{
    std::string p = path;
    for (int hops = 0; hops <= 40; ++hops) {
        // The link is held open, so the owner checked is that of the very link read,
        // even when another user swaps it in between.
        UniqueFd entry(open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (entry.get() < 0 || fstat(entry.get(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = p;
            return 0;
        }
        if (!FileTrustPolicy::mayFollow(st.st_uid, geteuid())) {
            target = p;
            if (linkOwner)
                *linkOwner = st.st_uid;
            return EPERM;
        }
        char buf[PATH_MAX];
        const ssize_t n = readlinkat(entry.get(), "", buf, sizeof buf);
        if (n < 0)
            return errno;
        if (static_cast<size_t>(n) >= sizeof buf)
            return ENAMETOOLONG;
        std::string link(buf, static_cast<size_t>(n));
        if (link.empty() || link[0] != '/') {
            const size_t slash = p.rfind('/');
            link = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + link;
        }
        p = link;
    }
    return ELOOP;
}

int WholeFile::replaceKeeping(const std::string& path, const std::string& bytes, mode_t newMode,
                              std::string& target, uid_t* linkOwner)
{
    target = path;
    if (int err = followLinks(path, target, linkOwner))
        return err;
    struct stat st;
    if (stat(target.c_str(), &st) != 0)
        return errno == ENOENT ? replace(target, bytes, newMode) : errno;

    std::string tmp = target + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES ? rewriteInPlace(target, bytes) : errno;
    // Owner first: a change of owner clears set-id bits that the mode then puts back.
    int err = fchown(fd, st.st_uid, st.st_gid) == 0 ? 0 : errno;
    if (err == EPERM) {
        close(fd);
        unlink(name.data());
        return rewriteInPlace(target, bytes);
    }
    if (err == 0 && fchmod(fd, st.st_mode & 07777) != 0)
        err = errno;
    return commit(fd, name.data(), target, bytes, err);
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

int WholeFile::writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}
