#include "app/ConfigStore.h"

#include "app/ErrnoText.h"
#include "app/FileTrustPolicy.h"
#include "app/UniqueFd.h"
#include "app/WholeFile.h"

#include <wx/log.h>
#include <wx/stream.h>
#include <wx/sstream.h>
#include <wx/tokenzr.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

namespace {

// What followLinks leaves in its owner argument unless it refused a link.
constexpr uid_t kNoRefusedLink = uid_t(-1);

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

// Collects what is written into a string. The framework's memory stream grows its buffer
// by each line's size, so saving a file of many lines cost time with the square of their
// number (minutes under the address sanitizer, whose realloc always copies).
class StringOutput : public wxOutputStream {
public:
    std::string bytes;

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override
    {
        bytes.append(static_cast<const char*>(buffer), size);
        return size;
    }
};

std::string saved(wxFileConfig& store)
{
    StringOutput out;
    store.Save(out, wxConvUTF8);
    return std::move(out.bytes);
}

}  // namespace

ConfigStore::ConfigStore(const wxString& local, const wxString& global)
    : wxFileConfig(wxEmptyString, wxEmptyString, local, global,
                   wxCONFIG_USE_LOCAL_FILE | (global.empty() ? 0 : wxCONFIG_USE_GLOBAL_FILE)),
      localPath(local)
{
    // The framework's own save at destruction would bypass Flush below.
    DisableAutoSave();
    // The text as the store writes it when nothing has changed: a flush that would write
    // this writes nothing.
    savedText = saved(*this);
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
    // Most complaints name the line first ("line 3: '=' expected.", "line 4: key 'A' was
    // first found at line 2"); that of a group never closed loses it (the character it
    // quotes is a NUL), so the line is then found by reading ever longer heads.
    badLine = 0;
    const int at = complaint.Find("line ");
    if (at != wxNOT_FOUND) {
        wxString digits;
        for (size_t i = size_t(at) + 5; i < complaint.length() && wxIsdigit(complaint[i]); ++i)
            digits += complaint[i];
        long n = 0;
        if (digits.ToLong(&n))
            badLine = int(n);
    }
    if (badLine == 0) {
        // The shortest run of leading lines the reader complains about (once a bad line
        // is in, every longer run holds it too).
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
    }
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

bool ConfigStore::checkFile(const wxString& path, bool mayBeMissing, wxString& failure, wxString* textOut)
{
    std::string target;
    uid_t linkOwner = kNoRefusedLink;
    if (int err = WholeFile::followLinks(std::string(path.utf8_str()), target, &linkOwner)) {
        failure = wxString::Format("Configuration file %s cannot be read", path);
        failure << (linkOwner != kNoRefusedLink ? ": " + linkRefused(target, linkOwner) : ", " + ErrnoText::of(err));
        return false;
    }
    // Non-blocking: opening a FIFO must not wait for a writer; fstat then refuses it. The
    // end of the links just checked is opened, and only if it is still no link.
    UniqueFd fd(open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ENOENT && mayBeMissing) {
            // A link that leads nowhere yet: its target is created.
            const wxString dir = directoryOf(wxString::FromUTF8(target));
            if (isDirectory(dir))
                return true;
            failure = wxString::Format("Configuration file %s cannot be created: its directory %s does not exist",
                                       path, dir);
            return false;
        }
        if (err == EISDIR) {
            failure = wxString::Format("Configuration file %s is a directory", path);
            return false;
        }
        failure = wxString::Format("Configuration file %s cannot be read, %s", path, ErrnoText::of(err));
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        failure = wxString::Format("Configuration file %s cannot be read, %s", path, ErrnoText::of(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        failure = wxString::Format("Configuration file %s is a directory", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        failure = wxString::Format("Configuration file %s is not a regular file", path);
        return false;
    }
    // The size first: a file far too large is refused before anything is read.
    wxString past = pastLimits(size_t(st.st_size), 0);
    std::string bytes;
    if (past.empty()) {
        if (int err = WholeFile::readAll(fd.get(), bytes, kMaxBytes)) {
            if (err != EFBIG) {
                failure = wxString::Format("Configuration file %s cannot be read, %s", path, ErrnoText::of(err));
                return false;
            }
            past = pastLimits(kMaxBytes + 1, 0);
        } else {
            past = pastLimits(bytes);
        }
    }
    if (!past.empty()) {
        failure = wxString::Format("Configuration file %s %s", path, past);
        return false;
    }
    const wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty() && !bytes.empty()) {
        failure = wxString::Format("Configuration file %s is not UTF-8 text", path);
        return false;
    }
    int line = 0;
    wxString complaint;
    if (parses(text, line, complaint)) {
        if (textOut)
            *textOut = text;
        return true;
    }
    wxArrayString lines = wxStringTokenize(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    const wxString lineText = line >= 1 && size_t(line) <= lines.size() ? lines[line - 1] : wxString();
    failure = wxString::Format("Configuration file %s cannot be parsed, line %d: \"%s\" (%s)", path, line,
                               lineText.Strip(wxString::both), complaint);
    return false;
}

std::vector<wxString> ConfigStore::openDirectoryWarnings(const wxString& path)
{
    std::string target;
    WholeFile::followLinks(std::string(path.utf8_str()), target);
    std::vector<wxString> dirs{directoryOf(path)};
    if (!target.empty() && directoryOf(wxString::FromUTF8(target)) != dirs[0])
        dirs.push_back(directoryOf(wxString::FromUTF8(target)));
    std::vector<wxString> warnings;
    for (const wxString& dir : dirs) {
        struct stat st;
        if (stat(dir.utf8_str(), &st) != 0)
            continue;
        const std::string who = FileTrustPolicy::otherWriters(st, geteuid());
        if (!who.empty())
            warnings.push_back(wxString::Format("Configuration directory %s can be written by %s (owner %u, group %u, "
                                                "mode %04o): another user can replace configuration file %s",
                                                dir, who, unsigned(st.st_uid), unsigned(st.st_gid),
                                                unsigned(st.st_mode & 07777), path));
    }
    return warnings;
}

bool ConfigStore::Flush(bool)
{
    if (localPath.empty())
        return true;
    const std::string bytes = saved(*this);
    if (bytes == savedText) {
        failure.clear();
        return true;
    }
    const std::string path(localPath.utf8_str());
    std::string target;
    uid_t linkOwner = kNoRefusedLink;
    const bool existed = access(path.c_str(), F_OK) == 0;
    if (int err = WholeFile::replaceKeeping(path, bytes, 0644, target, &linkOwner)) {
        failure = writeFailure(err, target, linkOwner);
        wxLogError("%s", failure);
        return false;
    }
    savedText = bytes;
    failure.clear();
    if (!existed)
        wxLogMessage("Created configuration file %s", localPath);
    return true;
}

bool ConfigStore::canWrite(wxString& reason) const
{
    if (localPath.empty())
        return true;
    const std::string path(localPath.utf8_str());
    std::string target;
    uid_t linkOwner = kNoRefusedLink;
    int err = WholeFile::followLinks(path, target, &linkOwner);
    if (linkOwner != kNoRefusedLink) {
        // Someone else's link where the file should be: worth a line even when only asked.
        reason = writeFailure(err, target, linkOwner);
        wxLogError("%s", reason);
        return false;
    }
    if (err == 0 && access(target.c_str(), W_OK) != 0) {
        err = errno;
        // A file not there yet is created in its directory.
        if (err == ENOENT)
            err = access(std::string(directoryOf(wxString::FromUTF8(target)).utf8_str()).c_str(), W_OK) == 0 ? 0 : errno;
    }
    if (err == 0)
        return true;
    reason = writeFailure(err, target, linkOwner);
    return false;
}

wxString ConfigStore::writeFailure(int err, const std::string& target, uid_t linkOwner) const
{
    wxString text = wxString::Format("Cannot write configuration file %s", localPath);
    if (linkOwner != kNoRefusedLink)
        return text + ": " + linkRefused(target, linkOwner);
    if (!target.empty() && target != std::string(localPath.utf8_str()))
        text << wxString::Format(" (a link to %s)", wxString::FromUTF8(target));
    return text + ", " + ErrnoText::of(err);
}

wxString ConfigStore::linkRefused(const std::string& link, uid_t owner)
{
    return wxString::Format("%s is a symbolic link of user %u; only links of root or of this client's user (%u) "
                            "are followed",
                            wxString::FromUTF8(link), unsigned(owner), unsigned(geteuid()));
}

wxString ConfigStore::pastLimits(size_t bytes, size_t lines)
{
    if (bytes > kMaxBytes)
        return wxString::Format("is larger than %u MiB, too large for a configuration", unsigned(kMaxBytes >> 20));
    if (lines > kMaxLines)
        return wxString::Format("has more than %u lines, too many for a configuration", unsigned(kMaxLines));
    return "";
}

wxString ConfigStore::pastLimits(const std::string& text)
{
    return pastLimits(text.size(), size_t(std::count(text.begin(), text.end(), '\n')));
}

bool ConfigStore::writeWithinLimits(const wxString& key, const std::function<bool()>& write, wxString& reason)
{
    // What puts the store back: the entry's stored text (unexpanded), and the first group
    // on the key's path that the write creates (with the groups below it).
    wxArrayString parts;
    wxSplitPath(parts, key);
    wxString newGroup, group;
    for (size_t i = 0; i + 1 < parts.size() && newGroup.empty(); ++i) {
        group << "/" << parts[i];
        if (!HasGroup(group))
            newGroup = group;
    }
    const bool expand = IsExpandingEnvVars();
    SetExpandEnvVars(false);
    wxString old;
    const bool had = Read(key, &old);
    SetExpandEnvVars(expand);

    if (!write()) {
        reason = wxString::Format("Cannot store %s", key);
        return false;
    }
    const wxString past = pastLimits(saved(*this));
    if (past.empty())
        return true;
    // A key that only the global file held comes back as a local line with its old value.
    if (had)
        Write(key, old);
    else
        DeleteEntry(key, false);
    if (!newGroup.empty())
        DeleteGroup(newGroup);
    reason = wxString::Format("Cannot store %s: with it configuration file %s %s", key, localPath, past);
    wxLogError("%s", reason);
    return false;
}
