#include "driver/ModuleLoader.h"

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

void report(LocalApplication* app, const wxString& text)
{
    if (app)
        app->responseOutputter(text);
    wxLogError("%s", text);
}

// Reads the whole file; on failure reports why and returns false.
bool grab_file(const wxString& path, std::vector<char>& out, LocalApplication* app)
{
    std::string p = path.utf8_string();
    bool ok = false;
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        report(app, wxString::Format("Failed to load driver %s, %d (%s)", path, err, strerror(err)));
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size == 0) {
            report(app, wxString::Format("Error, zero byte %s, its probably corrupt", path));
        } else {
            out.resize(size_t(st.st_size));
            size_t got = 0;
            while (got < out.size()) {
                ssize_t n = read(fd, out.data() + got, out.size() - got);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR)
                        continue;
                    break;
                }
                got += size_t(n);
            }
            if (got == out.size())
                ok = true;
            else {
                int err = errno;
                report(app, wxString::Format("Failed to read entire driver %s, %d (%s)", path, err, strerror(err)));
            }
        }
        close(fd);
    }
    if (!ok)
        report(app, wxString::Format("Cannot read '%s': %s", path, strerror(errno)));
    return ok;
}

}  // namespace

bool ModuleLoader::trustedModuleFile(const wxString& path)
{
    struct stat st;
    if (lstat(path.utf8_str(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ModuleLoader::loadModule(const wxString& path, LocalApplication* app)
{
    std::vector<char> image;
    if (!grab_file(path, image, app))
        return false;
    long rc = syscall(SYS_init_module, image.data(), image.size(), "");
    if (rc != 0) {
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
