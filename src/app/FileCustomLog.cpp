#include "app/FileCustomLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/UniqueFd.h"
#include "app/WholeFile.h"
#include "records/MessageBoxEvent.h"
#include "resources/Resources.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileCustomLog::FileCustomLog(const wxString& logPath) : path(logPath)
{
    openLogFile();
}

void FileCustomLog::openLogFile(bool mayBlock)
{
    // O_APPEND on every open, a file made here included (the framework's append mode
    // drops it for a new file): after a rotation that copies and truncates, the next line
    // lands at the new end instead of at the old offset behind a run of NUL bytes.
    WholeFile::End end;
    UniqueFd fd;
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
        file.reset();
        EventBus::postPayload(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                              MessageBoxEvent(wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path,
                                                               lastOpenFailure),
                                              MessageBoxEvent::kStyleError));
        return;
    }
    file.reset(new wxFile(fd.release()));
    wxString start = timestamp() + " INFO  :Log Started" + lineEnd;
    file->Write(start, wxConvUTF8);
    file->Flush();
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    wxString line = formatLine(level, msg);
    if (file && file->IsOpened()) {
        file->Write(line + lineEnd, wxConvUTF8);
        file->Flush();
        return;
    }
    fprintf(stderr, "%s\n", static_cast<const char*>(line.utf8_str()));
    fflush(stderr);
}

void FileCustomLog::clearLog(wxThreadEvent&)
{
    file.reset();
    // Only a regular file is removed, in the directory the walk opened. Whatever else is
    // at the path stays as it is and is opened again for appending: a link (`-l
    // /dev/stderr`; one another user put there is not followed), a device node, a FIFO,
    // a socket.
    WholeFile::End end;
    struct stat st;
    if (WholeFile::resolve(std::string(path.utf8_str()), end, nullptr, nullptr, false) == 0 &&
        fstatat(end.dir.get(), end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        unlinkat(end.dir.get(), end.name.c_str(), 0);
    // Not waiting for a FIFO's reader on the main thread: without one the records go to
    // standard error, as for any log that cannot be opened.
    openLogFile(false);
}
