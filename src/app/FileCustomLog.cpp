#include "app/FileCustomLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/PosixEventLog.h"
#include "app/WholeFile.h"
#include "records/MessageBoxEvent.h"
#include "resources/Resources.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The file `st` describes leads nowhere: /dev/null (a daemon's standard error).
bool leadsNowhere(const struct stat& st)
{
    return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

}  // namespace

FileCustomLog::FileCustomLog(const wxString& logPath) : path(logPath)
{
    UniqueFd fd;
    if (openLogFile(fd, true) == 0)
        begin(fd);
}

int FileCustomLog::openLogFile(UniqueFd& fd, bool mayBlock)
{
    // O_APPEND on every open, a file made here included (the framework's append mode
    // drops it for a new file): after a rotation that copies and truncates, the next line
    // lands at the new end instead of at the old offset behind a run of NUL bytes.
    WholeFile::End end;
    uid_t linkOwner = WholeFile::kNoRefusedLink;
    const int err = WholeFile::openWalked(std::string(path.utf8_str()),
                                          O_WRONLY | O_CREAT | O_APPEND | (mayBlock ? 0 : O_NONBLOCK), 0666, fd, end,
                                          &linkOwner);
    if (err == 0 && !mayBlock)
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    lastOpenError = err;
    lastOpenFailure.clear();
    if (err != 0) {
        lastOpenFailure = wxString::FromUTF8(WholeFile::failureWords(err, end, linkOwner));
        EventBus::postPayload(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                              MessageBoxEvent(openMessage(), MessageBoxEvent::kStyleError));
    }
    return err;
}

void FileCustomLog::begin(UniqueFd& fd)
{
    file.reset(fd.release());
    struct stat st;
    syncEach = fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
    lineCut = false;
    writeRecord(formatLine(wxLOG_Info, "Log Started"), true);
}

wxString FileCustomLog::openMessage() const
{
    return wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path, lastOpenFailure);
}

wxString FileCustomLog::lostText(size_t count, int err)
{
    return wxString::Format("%zu %s not written to the log (%s)", count, count == 1 ? "record was" : "records were",
                            strerror(err));
}

void FileCustomLog::writeRecord(const wxString& line, bool startLine)
{
    const std::string record = line.utf8_string() + lineEnd;
    const std::string count = lost ? formatLine(wxLOG_Warning, lostText(lost, lostError)).utf8_string() + lineEnd : "";
    // A line a failed write cut short is ended first, so every line keeps its form.
    std::string bytes = lineCut ? lineEnd : "";
    const size_t countEnd = bytes.size() + (startLine ? record.size() : 0) + count.size();
    const size_t recordEnd = bytes.size() + record.size() + (startLine ? 0 : count.size());
    bytes += startLine ? record + count : count + record;
    const int fd = file.get() >= 0 ? file.get() : STDERR_FILENO;
    size_t written = 0;
    int err = WholeFile::writeAll(fd, bytes, &written);
    const bool syncFailed = err == 0 && syncEach && fd == file.get() && fsync(fd) != 0;
    if (syncFailed)
        err = errno;
    if (err == 0) {
        lost = 0;
        lineCut = false;
        return;
    }
    if (written > 0)
        lineCut = bytes[written - 1] != '\n';
    // The count line that got out whole was the last word on those lost; only this
    // record, when the failure cut it (or its sync failed), is lost now.
    if (!count.empty() && written >= countEnd)
        lost = 0;
    if (written < recordEnd || syncFailed) {
        if (lost == 0) {
            lostError = err;
            tellLoss(fd, err);
        }
        ++lost;
    }
}

void FileCustomLog::tellLoss(int fd, int err) const
{
    const std::string note =
        (fd == STDERR_FILENO
             ? wxString::Format("Standard error cannot be written (%s): log records are lost until it can be "
                                "written again",
                                strerror(err))
             : wxString::Format("The log file %s cannot be written (%s): records are lost until it can be "
                                "written again",
                                path, strerror(err)))
            .utf8_string();
    // Standard error, unless that is the log that fails or goes nowhere (a daemon's is
    // /dev/null); else the system log.
    struct stat errSt, logSt;
    const bool stderrRead =
        fd != STDERR_FILENO && fstat(STDERR_FILENO, &errSt) == 0 && !leadsNowhere(errSt) &&
        !(fstat(fd, &logSt) == 0 && errSt.st_dev == logSt.st_dev && errSt.st_ino == logSt.st_ino);
    if (stderrRead && WholeFile::writeAll(STDERR_FILENO, note + "\n") == 0)
        return;
    syslog(LOG_ERR, "%s", note.c_str());
}

bool FileCustomLog::toSystemLog() const
{
    struct stat errSt;
    return file.get() < 0 && fstat(STDERR_FILENO, &errSt) == 0 && leadsNowhere(errSt);
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    if (!toSystemLog()) {
        writeRecord(formatLine(level, msg));
        return;
    }
    if (lost) {
        syslog(LOG_WARNING, "%s", lostText(lost, lostError).utf8_string().c_str());
        lost = 0;
    }
    syslog(PosixEventLog::priorityOf(level), "%s", recordText(msg).utf8_string().c_str());
}

bool FileCustomLog::clear(wxString& failure)
{
    // Only a regular file is removed, in the directory the walk opened. Whatever else is
    // at the path stays as it is and is opened again for appending: a link (`-l
    // /dev/stderr`; one another user put there is not followed), a device node, a FIFO,
    // a socket.
    WholeFile::End end;
    struct stat st;
    if (WholeFile::resolve(std::string(path.utf8_str()), end, nullptr, nullptr, false) == 0 &&
        fstatat(end.dir.get(), end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        unlinkat(end.dir.get(), end.name.c_str(), 0);
    // Not waiting for a FIFO's reader on the main thread.
    UniqueFd fd;
    if (openLogFile(fd, false) == 0) {
        begin(fd);
        return true;
    }
    failure = openMessage();
    // The log open now stays, unless it is a file no name leads to any more (its
    // directory was removed): its lines could never be read.
    if (file.get() >= 0 && fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) {
        file.reset();
        lineCut = false;
    }
    return false;
}
