#include "app/ConfigStore.h"

#include "app/ErrnoText.h"
#include "app/WholeFile.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/tokenzr.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Keeps the records the INI reader makes while it parses one text.
class ParseComplaints : public wxLog {
public:
    ParseComplaints() { previous = wxLog::SetActiveTarget(this); }
    ~ParseComplaints() override { wxLog::SetActiveTarget(previous); }
    wxString first;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        if (level <= wxLOG_Warning && first.empty())
            first = msg;
    }

private:
    wxLog* previous = nullptr;
};

wxString directoryOf(const wxString& path)
{
    const int slash = path.Find('/', true);
    if (slash == wxNOT_FOUND)
        return ".";
    return slash == 0 ? wxString("/") : path.Left(slash);
}

bool isDirectory(const wxString& path)
{
    struct stat st;
    return stat(path.utf8_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file's bytes; 0, or the error number of the open or read.
int readWhole(const wxString& path, std::string& bytes)
{
    int fd = open(path.utf8_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int err = WholeFile::readAll(fd, bytes);
    close(fd);
    return err;
}

}  // namespace

ConfigStore::ConfigStore(const wxString& local, const wxString& global)
    : wxFileConfig(wxEmptyString, wxEmptyString, local, global,
                   wxCONFIG_USE_LOCAL_FILE | (global.empty() ? 0 : wxCONFIG_USE_GLOBAL_FILE)),
      localPath(local)
{
    // The framework's own save at destruction would bypass Flush below.
    DisableAutoSave();
}

namespace {

// The INI reader's first complaint about `text`; "" when it reads every line.
wxString firstComplaint(const wxString& text)
{
    ParseComplaints complaints;
    {
        wxStringInputStream in(text);
        wxFileConfig reader(in, wxConvUTF8);
    }
    return complaints.first;
}

}  // namespace

bool ConfigStore::parses(const wxString& text, int& badLine, wxString& complaint)
{
    complaint = firstComplaint(text);
    if (complaint.empty())
        return true;
    // The first bad line: the shortest run of leading lines the reader complains about
    // (once a bad line is in, every longer run holds it too).
    wxArrayString lines = wxStringTokenize(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    size_t good = 0, bad = lines.size();
    while (bad - good > 1) {
        const size_t mid = (good + bad) / 2;
        wxString head;
        for (size_t i = 0; i < mid; ++i)
            head << lines[i] << "\n";
        (firstComplaint(head).empty() ? good : bad) = mid;
    }
    badLine = int(bad);
    // Read from text, the reader names no file; a character it quotes may be a control.
    complaint.Replace("file '', ", "");
    complaint.Replace("file '': ", "");
    complaint.Replace(wxString::Format("line %d: ", badLine), "");
    wxString clean;
    for (wxUniChar c : complaint)
        if (c >= 0x20)
            clean += c;
    complaint = clean;
    return false;
}

bool ConfigStore::checkFile(const wxString& path, bool mayBeMissing, wxString& failure)
{
    struct stat st;
    if (stat(path.utf8_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT && mayBeMissing) {
            if (isDirectory(directoryOf(path)))
                return true;
            failure = wxString::Format("Configuration file %s cannot be created: its directory %s does not exist",
                                       path, directoryOf(path));
            return false;
        }
        failure = wxString::Format("Configuration file %s cannot be read, %s", path, ErrnoText::of(err));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        failure = wxString::Format("Configuration file %s is a directory", path);
        return false;
    }
    std::string bytes;
    if (int err = readWhole(path, bytes)) {
        failure = wxString::Format("Configuration file %s cannot be read, %s", path, ErrnoText::of(err));
        return false;
    }
    const wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty() && !bytes.empty()) {
        failure = wxString::Format("Configuration file %s is not UTF-8 text", path);
        return false;
    }
    int line = 0;
    wxString complaint;
    if (parses(text, line, complaint))
        return true;
    wxArrayString lines = wxStringTokenize(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    const wxString lineText = line >= 1 && size_t(line) <= lines.size() ? lines[line - 1] : wxString();
    failure = wxString::Format("Configuration file %s cannot be parsed, line %d: \"%s\" (%s)", path, line,
                               lineText.Strip(wxString::both), complaint);
    return false;
}

bool ConfigStore::Flush(bool)
{
    if (localPath.empty())
        return true;
    wxMemoryOutputStream out;
    if (!Save(out, wxConvUTF8)) {
        wxLogError("Cannot write configuration file %s", localPath);
        return false;
    }
    std::string bytes(out.GetLength(), '\0');
    out.CopyTo(bytes.data(), bytes.size());

    const std::string path(localPath.utf8_str());
    struct stat st;
    const bool existed = stat(path.c_str(), &st) == 0;
    if (int err = WholeFile::replace(path, bytes, existed ? (st.st_mode & 07777) : 0644)) {
        wxLogError("Cannot write configuration file %s, %s", localPath, ErrnoText::of(err));
        return false;
    }
    if (!existed)
        wxLogMessage("Created configuration file %s", localPath);
    return true;
}
