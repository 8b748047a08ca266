#include "app/FileCustomLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "records/MessageBoxEvent.h"
#include "resources/Resources.h"

#include <wx/filefn.h>

#include <cerrno>
#include <cstdio>

FileCustomLog::FileCustomLog(const wxString& logPath) : path(logPath)
{
    openLogFile();
}

void FileCustomLog::openLogFile()
{
    file.reset(new wxFile);
    errno = 0;
    bool opened;
    {
        wxLogNull quiet;  // the failure is reported below, once
        opened = file->Open(path, wxFile::write_append);
    }
    lastOpenError = 0;
    if (!opened) {
        int err = errno;
        lastOpenError = err ? err : EIO;
        file.reset();
        EventBus::postPayload(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                              MessageBoxEvent(wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path,
                                                               wxString::Format("%i", err)),
                                              MessageBoxEvent::kStyleError));
        return;
    }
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
