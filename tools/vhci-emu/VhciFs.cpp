#define FUSE_USE_VERSION 31
#include "VhciFs.h"

#include <fuse3/fuse.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "VhciController.h"

namespace vhci {

namespace {

enum class Node { None, Root, Attach, Detach, Nports, Status };

struct Entry {
    Node node = Node::None;
    unsigned controller = 0;  // for Status
};

time_t gMountTime = 0;

}  // namespace

// What the handlers reach through the FUSE context. Snapshots live here rather than in
// the open file: a release can still be queued when a termination signal ends the loop.
struct VhciFs::Context {
    VhciController* controller = nullptr;
    std::map<uint64_t, std::string> snapshots;  // by file handle
    uint64_t nextHandle = 1;
};

namespace {

VhciFs::Context& context()
{
    return *static_cast<VhciFs::Context*>(fuse_get_context()->private_data);
}

VhciController& controller()
{
    return *context().controller;
}

Entry lookup(const char* path)
{
    Entry e;
    std::string p(path);
    if (p == "/")
        e.node = Node::Root;
    else if (p == "/attach")
        e.node = Node::Attach;
    else if (p == "/detach")
        e.node = Node::Detach;
    else if (p == "/nports")
        e.node = Node::Nports;
    else if (p == "/status")
        e.node = Node::Status;
    else if (p.compare(0, 8, "/status.") == 0 && p.size() > 8 && p.size() < 14) {
        unsigned c = 0;
        for (size_t i = 8; i < p.size(); ++i) {
            if (p[i] < '0' || p[i] > '9')
                return e;
            c = c * 10 + static_cast<unsigned>(p[i] - '0');
        }
        // "status.0" does not exist, nor a leading zero.
        if (c == 0 || p[8] == '0' || c >= controller().controllers())
            return e;
        e.node = Node::Status;
        e.controller = c;
    }
    return e;
}

mode_t modeOf(Node n)
{
    switch (n) {
    case Node::Root:
        return S_IFDIR | 0755;
    case Node::Attach:
    case Node::Detach:
        return S_IFREG | 0200;
    case Node::Nports:
    case Node::Status:
        return S_IFREG | 0444;
    case Node::None:
        break;
    }
    return 0;
}

// Root may read and write anything (as with sysfs); others only what the mode allows for
// "other" (the files belong to root).
bool permitted(Node n, uid_t uid, bool wantRead, bool wantWrite)
{
    if (uid == 0)
        return true;
    mode_t m = modeOf(n);
    return (!wantRead || (m & S_IROTH)) && (!wantWrite || (m & S_IWOTH));
}

std::string contentOf(const Entry& e)
{
    if (e.node == Node::Status)
        return controller().statusText(e.controller);
    if (e.node == Node::Nports)
        return controller().nportsText();
    return std::string();
}

void* fsInit(struct fuse_conn_info*, struct fuse_config* cfg)
{
    cfg->direct_io = 1;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int fsGetattr(const char* path, struct stat* st, struct fuse_file_info*)
{
    Entry e = lookup(path);
    if (e.node == Node::None)
        return -ENOENT;
    std::memset(st, 0, sizeof *st);
    st->st_mode = modeOf(e.node);
    st->st_nlink = e.node == Node::Root ? 2 : 1;
    st->st_size = 4096;
    st->st_blksize = 4096;
    st->st_atime = st->st_mtime = st->st_ctime = gMountTime;
    return 0;
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags)
{
    if (lookup(path).node != Node::Root)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    const char* names[] = {"nports", "detach", "attach", "status"};
    for (const char* n : names)
        fill(buf, n, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (unsigned c = 1; c < controller().controllers(); ++c)
        fill(buf, ("status." + std::to_string(c)).c_str(), nullptr, 0,
             static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fsAccess(const char* path, int mask)
{
    Entry e = lookup(path);
    if (e.node == Node::None)
        return -ENOENT;
    if (mask == F_OK)
        return 0;
    if ((mask & X_OK) && e.node != Node::Root)
        return -EACCES;
    return permitted(e.node, fuse_get_context()->uid, mask & R_OK, mask & W_OK) ? 0 : -EACCES;
}

int fsOpen(const char* path, struct fuse_file_info* fi)
{
    Entry e = lookup(path);
    if (e.node == Node::None)
        return -ENOENT;
    if (e.node == Node::Root)
        return -EISDIR;
    int acc = fi->flags & O_ACCMODE;
    bool wantRead = acc == O_RDONLY || acc == O_RDWR;
    bool wantWrite = acc == O_WRONLY || acc == O_RDWR;
    // As sysfs: a file without a show handler cannot be opened for reading, one without a
    // store handler not for writing, whoever asks.
    bool writeOnly = e.node == Node::Attach || e.node == Node::Detach;
    if ((writeOnly && wantRead) || (!writeOnly && wantWrite))
        return -EACCES;
    if (!permitted(e.node, fuse_get_context()->uid, wantRead, wantWrite))
        return -EACCES;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    // Like sysfs, a read at offset 0 takes a fresh snapshot and later offsets continue
    // it, so a reader in small pieces never sees a torn table.
    fi->fh = 0;
    if (!writeOnly) {
        VhciFs::Context& ctx = context();
        fi->fh = ctx.nextHandle++;
        ctx.snapshots[fi->fh];
    }
    return 0;
}

int fsRelease(const char*, struct fuse_file_info* fi)
{
    context().snapshots.erase(fi->fh);
    fi->fh = 0;
    return 0;
}

int fsRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
    Entry e = lookup(path);
    auto found = context().snapshots.find(fi->fh);
    if ((e.node != Node::Status && e.node != Node::Nports) ||
        found == context().snapshots.end())
        return -EACCES;
    if (off == 0)
        found->second = contentOf(e);
    const std::string& text = found->second;
    if (off < 0 || static_cast<size_t>(off) >= text.size())
        return 0;
    size_t n = text.size() - static_cast<size_t>(off);
    if (n > size)
        n = size;
    std::memcpy(buf, text.data() + off, n);
    return static_cast<int>(n);
}

int fsWrite(const char* path, const char* buf, size_t size, off_t, struct fuse_file_info*)
{
    Entry e = lookup(path);
    if (e.node != Node::Attach && e.node != Node::Detach)
        return -EACCES;
    // sysfs passes at most one page to the store handler.
    if (size > 4096)
        size = 4096;
    int err = e.node == Node::Attach
                  ? controller().attach(buf, size, fuse_get_context()->pid)
                  : controller().detach(buf, size);
    return err ? -err : static_cast<int>(size);
}

// fopen("w"), shell ">" and ofstream truncate first; sysfs ignores that.
int fsTruncate(const char* path, off_t, struct fuse_file_info*)
{
    return lookup(path).node == Node::None ? -ENOENT : 0;
}

int fsCreate(const char*, mode_t, struct fuse_file_info*)
{
    return -EACCES;
}

int fsMknod(const char*, mode_t, dev_t)
{
    return -EACCES;
}

int fsMkdir(const char*, mode_t)
{
    return -EACCES;
}

int fsUnlink(const char* path)
{
    return lookup(path).node == Node::None ? -ENOENT : -EACCES;
}

const struct fuse_operations* operations()
{
    static struct fuse_operations ops;
    ops.init = fsInit;
    ops.getattr = fsGetattr;
    ops.readdir = fsReaddir;
    ops.access = fsAccess;
    ops.open = fsOpen;
    ops.read = fsRead;
    ops.release = fsRelease;
    ops.write = fsWrite;
    ops.truncate = fsTruncate;
    ops.create = fsCreate;
    ops.mknod = fsMknod;
    ops.mkdir = fsMkdir;
    ops.unlink = fsUnlink;
    ops.rmdir = fsUnlink;
    return &ops;
}

}  // namespace

VhciFs::VhciFs(VhciController& controller) : context_(new Context)
{
    context_->controller = &controller;
}

VhciFs::~VhciFs()
{
    unmount();
    if (fuse_)
        fuse_destroy(fuse_);
}

bool VhciFs::mount(const std::string& dir, std::string& err)
{
    gMountTime = std::time(nullptr);
    // allow_other: other users get sysfs-like EACCES from the handlers rather than
    // being shut out by FUSE itself.
    const char* argv[] = {"vhci-emu", "-o", "fsname=vhci_hcd,subtype=vhci_emu,allow_other"};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_ = fuse_new(&args, operations(), sizeof(struct fuse_operations), context_.get());
    fuse_opt_free_args(&args);
    if (!fuse_) {
        err = "fuse_new failed";
        return false;
    }
    if (fuse_mount(fuse_, dir.c_str()) != 0) {
        err = "cannot mount on " + dir;
        return false;
    }
    mounted_ = true;
    return true;
}

bool VhciFs::run()
{
    struct fuse_session* se = fuse_get_session(fuse_);
    if (fuse_set_signal_handlers(se) != 0)
        return false;
    int rc = fuse_loop(fuse_);
    fuse_remove_signal_handlers(se);
    // A positive value is the signal that ended the loop: a normal end.
    return rc >= 0;
}

void VhciFs::unmount()
{
    if (mounted_) {
        fuse_unmount(fuse_);
        mounted_ = false;
    }
}

}  // namespace vhci
