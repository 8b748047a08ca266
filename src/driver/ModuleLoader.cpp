/*
 * Reads a kernel module file into memory and hands the image to init_module through the
 * replaceable insertCall, sending every failure to the application's console output and the error
 * log. loadModulePair checks both files with trustedModuleFile before reading either one, then
 * inserts usbip-core and only after it vhci-hcd. grab_file keeps one errno value across open,
 * fstat and read, so its closing report names the call that failed.
 */
#include "driver/ModuleLoader.h"
#include "app/ThreadLog.h"

#include "app/LocalApplication.h"

#include <wx/log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// With a null application the text goes only to the error log.
void report(LocalApplication* app, const wxString& text)
{
    if (app)
        app->errorOutputter(text);
    zkLogError("%s", text);
}

// Reads the whole file; on failure reports why and returns false. The closing text
// names the error of the call that failed, whatever ran after it.
bool grab_file(const wxString& path, std::vector<char>& out, LocalApplication* app)
{
    std::string p = path.utf8_string();
    int failure = 0;
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure = errno;
        report(app, wxString::Format("Failed to load driver %s, %d (%s)", path, failure, strerror(failure)));
    } else {
        struct stat st {};
        const bool statFailed = fstat(fd, &st) != 0;
        if (statFailed || st.st_size == 0) {
            // An empty file is a failure too: ENODATA stands in as its reason, so the closing
            // report and the false return still happen although no call failed.
            failure = statFailed ? errno : ENODATA;
            report(app, wxString::Format("Error, zero byte %s, its probably corrupt", path));
        } else {
            out.resize(size_t(st.st_size));
            size_t got = 0;
            // A read may return fewer bytes than asked for, so this loops until the size fstat
            // gave is filled, and retries only on EINTR.
            while (got < out.size()) {
                ssize_t n = read(fd, out.data() + got, out.size() - got);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR)
                        continue;
                    // A file that ends early is a read error too.
                    failure = n < 0 ? errno : EIO;
                    break;
                }
                got += size_t(n);
            }
            if (failure != 0)
                report(app,
                       wxString::Format("Failed to read entire driver %s, %d (%s)", path, failure, strerror(failure)));
        }
        // The descriptor is closed on every path once it was opened.
        close(fd);
    }
    // A failure is reported twice: once with the specific text above and once here.
    if (failure != 0)
        report(app, wxString::Format("Cannot read '%s': %s", path, strerror(failure)));
    return failure == 0;
}

long systemInitModule(const void* image, unsigned long size, const char* params)
{
    // Returns 0, or -1 with errno set, which loadModule reads at once.
    return syscall(SYS_init_module, image, size, params);
}

}  // namespace

// Tests may assign another function here, and loadModule then calls it in place of the system
// call.
ModuleLoader::InsertCall ModuleLoader::insertCall = systemInitModule;

bool ModuleLoader::trustedModuleFile(const wxString& path)
{
    struct stat st;
    if (lstat(path.utf8_str(), &st) != 0)
        return false;
    // lstat does not follow a link, so a symlink fails S_ISREG. For example, a root-owned 0644
    // file passes, while 0664 fails on S_IWGRP.
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ModuleLoader::loadModule(const wxString& path, LocalApplication* app)
{
    std::vector<char> image;
    if (!grab_file(path, image, app))
        return false;
    long rc = insertCall(image.data(), image.size(), "");
    if (rc != 0) {
        // errno is saved before anything else can change it. Four codes get fixed texts, and every
        // other code gets strerror's.
        int err = errno;
        const char* reason;
        switch (err) {
        case ENOENT:
            reason = "Unknown symbol in module";
            break;
        case ESRCH:
            reason = "Module has wrong symbol version";
            break;
        case ENOEXEC:
            reason = "Invalid module format";
            break;
        case EINVAL:
            reason = "Invalid parameters";
            break;
        default:
            reason = strerror(err);
        }
        report(app, wxString::Format("init_module error inserting '%s': %ld %s. Your kernel probably was not "
                                     "compiled with dynamic module loading functionality",
                                     path, rc, reason));
        return false;
    }
    return true;
}

bool ModuleLoader::loadModulePair(const wxString& dir, LocalApplication* app)
{
    // dir is joined as it stands, so "/m/" gives "/m/usbip-core.ko", while "/m" would give
    // "/musbip-core.ko".
    const wxString core = dir + "usbip-core.ko", vhci = dir + "vhci-hcd.ko";
    // Inserting a kernel module as root: only files nobody but root could have placed.
    for (const wxString& f : {core, vhci}) {
        if (!trustedModuleFile(f)) {
            zkLogError("Module file %s is not a regular file owned by root and writable only by root, not loaded", f);
            return false;
        }
    }
    // Because of &&, vhci-hcd is not tried when usbip-core failed. A vhci-hcd failure leaves
    // usbip-core inserted.
    return loadModule(core, app) && loadModule(vhci, app);
}
