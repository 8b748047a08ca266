#include "app/FileCustomLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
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
    const int fd = open(path.utf8_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (mayBlock ? 0 : O_NONBLOCK),
                        0666);
    if (fd >= 0 && !mayBlock)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    lastOpenError = 0;
    if (fd < 0) {
        const int err = errno;
        lastOpenError = err;
        file.reset();
        EventBus::postPayload(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                              MessageBoxEvent(wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path,
                                                               wxString::Format("%i", err)),
                                              MessageBoxEvent::kStyleError));
        return;
    }
    file.reset(new wxFile(fd));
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
    // Only a regular file is removed. Whatever else is at the path stays as it is and is
    // opened again for appending: a link (`-l /dev/stderr`, or one another user put there,
    // whose target is never emptied), a device node, a FIFO, a socket.
    struct stat st;
    if (lstat(path.utf8_str(), &st) == 0 && S_ISREG(st.st_mode))
        unlink(path.utf8_str());
    // Not waiting for a FIFO's reader on the main thread: without one the records go to
    // standard error, as for any log that cannot be opened.
    openLogFile(false);
}
