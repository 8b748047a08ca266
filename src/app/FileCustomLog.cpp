#include "app/FileCustomLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "records/MessageBoxEvent.h"
#include "resources/Resources.h"

#include <wx/filefn.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

FileCustomLog::FileCustomLog(const wxString& logPath) : path(logPath)
{
    openLogFile();
}

void FileCustomLog::openLogFile()
{
    // O_APPEND on every open, a file made here included (the framework's append mode
    // drops it for a new file): after a rotation that copies and truncates, the next line
    // lands at the new end instead of at the old offset behind a run of NUL bytes.
    const int fd = open(path.utf8_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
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
    wxRemoveFile(path);
    openLogFile();
}
