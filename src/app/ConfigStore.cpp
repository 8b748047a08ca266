#include "app/ConfigStore.h"
#include "app/ThreadLog.h"

#include "app/AssertHandler.h"
#include "app/ErrnoText.h"
#include "app/FileTrustPolicy.h"
#include "app/UniqueFd.h"
#include "app/Utf8Text.h"
#include "app/WholeFile.h"

#include <wx/log.h>
#include <wx/thread.h>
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

constexpr uid_t kNoRefusedLink = WholeFile::kNoRefusedLink;

// Keeps the records the INI reader makes while it parses one text on this thread. The
// framework hands another thread's records to the main thread's target later, so there
// this target is the thread's own. The reader's assertions are held: the store finds
// what they are about itself (a group given twice, an entry without a key).
class ParseComplaints : public wxLog {
public:
    ParseComplaints() : mainThread(wxThread::IsMain())
    {
        previous = mainThread ? wxLog::SetActiveTarget(this) : wxLog::SetThreadActiveTarget(this);
    }
    ~ParseComplaints() override
    {
        if (mainThread)
            wxLog::SetActiveTarget(previous);
        else
            wxLog::SetThreadActiveTarget(previous);
    }
    wxString first;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        if (level <= wxLOG_Warning && first.empty())
            first = msg;
    }

private:
    const bool mainThread;
    wxLog* previous = nullptr;
    AssertHandler::Hold held;
};

// A text for the INI reader of the store's own constructor, read with the reader's
// assertions held on this thread (ParseComplaints).
class HeldText {
public:
    explicit HeldText(const wxString& text) : in(text) {}
    wxInputStream& stream() { return in; }

private:
    AssertHandler::Hold held;
    wxStringInputStream in;
};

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

// The framework's reader of a stream drops empty lines, which the next rewrite would then
// lose: the store reads each as this comment line instead (';' and U+FDD0, a noncharacter
// no text holds), and saves it as the empty line again.
const std::string kBlankLine = ";\xEF\xB7\x90";

wxString markBlankLines(const wxString& text)
{
    const std::string bytes(text.utf8_str());
    std::string marked;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string line = bytes.substr(at, end - at);
        marked += line.empty() || line == "\r" ? kBlankLine : line;
        if (end < bytes.size())
            marked += '\n';
        at = end + 1;
    }
    return wxString::FromUTF8(marked.data(), marked.size());
}

std::string saved(wxFileConfig& store)
{
    StringOutput out;
    store.Save(out, wxConvUTF8);
    std::string text;
    size_t at = 0;
    while (at < out.bytes.size()) {
        size_t end = out.bytes.find('\n', at);
        if (end == std::string::npos)
            end = out.bytes.size();
        if (out.bytes.compare(at, end - at, kBlankLine) != 0)
            text.append(out.bytes, at, end - at);
        if (end < out.bytes.size())
            text += '\n';
        at = end + 1;
    }
    return text;
}

// `text` without control characters, for a line of the log.
wxString withoutControls(const wxString& text)
{
    wxString clean;
    for (wxUniChar c : text)
        if (c >= 0x20)
            clean += c;
    return clean;
}

// A line of an INI text that names a group or an entry, as the INI reader reads it.
struct IniLine {
    int line;       // as an editor shows it, from 1
    bool group;     // "[...]"; else an entry
    wxString path;  // the group's absolute path, for an entry that of its group ("/" for none)
    wxString name;  // the group as written, or the entry's key ("" when it has none)
};

// A group or key name as the reader takes it: a backslash keeps the character after it.
wxString unescapedName(const wxString& text)
{
    wxString name;
    for (size_t i = 0; i < text.length(); ++i) {
        if (text[i] == '\\' && ++i == text.length())
            break;
        name += text[i];
    }
    return name;
}

// Where the text's character `from` of `body` on finds `stop` outside an escape; npos when
// it does not.
size_t unescapedAt(const wxString& body, size_t from, wxUniChar stop)
{
    for (size_t i = from; i < body.length(); ++i) {
        if (body[i] == '\\')
            ++i;
        else if (body[i] == stop)
            return i;
    }
    return wxString::npos;
}

// Every group and entry line of `text`; lines the reader refuses are left out.
std::vector<IniLine> iniLines(const wxString& text)
{
    std::vector<IniLine> lines;
    wxString path = "/";
    const wxArrayString all = wxStringTokenize(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    for (size_t n = 0; n < all.size(); ++n) {
        wxString body = all[n];
        body.Trim(false);
        if (body.empty() || body[0] == ';' || body[0] == '#')
            continue;
        if (body[0] == '[') {
            const size_t end = unescapedAt(body, 1, ']');
            if (end == wxString::npos)
                continue;
            const wxString name = body.Mid(1, end - 1);
            // The path as the reader goes there: "." and ".." and empty parts resolved.
            wxArrayString parts;
            wxSplitPath(parts, "/" + unescapedName(name));
            path.clear();
            for (const wxString& part : parts)
                path << "/" << part;
            if (path.empty())
                path = "/";
            lines.push_back({int(n + 1), true, path, name});
            continue;
        }
        const size_t eq = unescapedAt(body, 0, '=');
        if (eq == wxString::npos)
            continue;
        wxString key = body.Left(eq);
        key.Trim(true);
        lines.push_back({int(n + 1), false, path, unescapedName(key)});
    }
    return lines;
}

// A group given a second time, as the end of a sentence about its file: the reader reads
// the entries under both lines as one group, as an editor's user means it.
std::vector<wxString> repeatedGroups(const wxString& text)
{
    std::vector<wxString> repeated;
    std::vector<std::pair<wxString, int>> seen;  // lower-case path, first line
    for (const IniLine& l : iniLines(text)) {
        if (!l.group || l.path == "/")
            continue;
        const wxString path = l.path.Lower();
        auto first = std::find_if(seen.begin(), seen.end(), [&path](const auto& s) { return s.first == path; });
        if (first == seen.end())
            seen.emplace_back(path, l.line);
        else
            repeated.push_back(wxString::Format("line %d: group [%s] was first found at line %d; the entries "
                                                "under both are read as one group",
                                                l.line, withoutControls(l.name), first->second));
    }
    return repeated;
}

// The line of the first entry of `text` without a key ("=1"); 0 when there is none.
int firstKeylessLine(const wxString& text)
{
    for (const IniLine& l : iniLines(text))
        if (!l.group && l.name.empty())
            return l.line;
    return 0;
}

// Copies the entries of `store` below `path` that were written with '!' into `locked`.
// The framework keeps no trace of the mark but its refusal to change such an entry, so
// each entry is written again with the value it holds, which changes nothing else.
void collectLocked(wxFileConfig& store, const wxString& path, wxFileConfig& locked)
{
    store.SetPath(path);
    std::vector<wxString> entries, groups;
    wxString name;
    long index = 0;
    for (bool more = store.GetFirstEntry(name, index); more; more = store.GetNextEntry(name, index))
        entries.push_back(name);
    for (bool more = store.GetFirstGroup(name, index); more; more = store.GetNextGroup(name, index))
        groups.push_back(name);
    const wxString prefix = path == "/" ? path : path + "/";
    for (const wxString& entry : entries) {
        wxString value;
        if (!store.Read(prefix + entry, &value))
            continue;
        ParseComplaints refused;
        store.Write(prefix + entry, value);
        if (!refused.first.empty())
            locked.Write(prefix + entry, value);
    }
    for (const wxString& group : groups)
        collectLocked(store, prefix + group, locked);
    store.SetPath("/");
}

std::unique_ptr<wxFileConfig> lockedStoreOf(wxFileConfig& global)
{
    wxStringInputStream none(wxString{});
    std::unique_ptr<wxFileConfig> locked(new wxFileConfig(none, wxConvUTF8));
    locked->DisableAutoSave();
    locked->SetExpandEnvVars(false);
    collectLocked(global, "/", *locked);
    return locked;
}

}  // namespace

ConfigStore::ConfigStore(const wxString& local, const wxString& localText, const wxString& global,
                         const wxString& globalText)
    : wxFileConfig(HeldText(markBlankLines(localText)).stream(), wxConvUTF8),
      localPath(local),
      globalPath(global)
{
    // The framework's own save at destruction would bypass Flush below.
    DisableAutoSave();
    if (!global.empty()) {
        {
            HeldText in(globalText);
            globalStore.reset(new wxFileConfig(in.stream(), wxConvUTF8));
        }
        globalStore->DisableAutoSave();
        // Expanded once, by the read that asked this store.
        globalStore->SetExpandEnvVars(false);
        lockedStore = lockedStoreOf(*globalStore);
        for (const IniLine& l : iniLines(localText)) {
            const wxString key = (l.path == "/" ? l.path : l.path + "/") + l.name;
            if (!l.group && !l.name.empty() && lockedStore->HasEntry(key))
                readWarnings.push_back(wxString::Format(
                    "Configuration file %s, line %d: value for immutable key '%s' ignored: configuration file %s "
                    "holds it with '!'",
                    local, l.line, l.name, global));
        }
    }
    for (const auto& file : {std::make_pair(global, globalText), std::make_pair(local, localText)})
        for (const wxString& repeated : repeatedGroups(file.second))
            readWarnings.push_back(wxString::Format("Configuration file %s, %s", file.first, repeated));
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

// The digits of `text` from `at` as a number, and in `end` where they stop; -1 when
// there are none.
long numberAt(const wxString& text, size_t at, size_t& end)
{
    wxString digits;
    for (end = at; end < text.length() && wxIsdigit(text[end]); ++end)
        digits += text[end];
    long n = -1;
    return digits.ToLong(&n) ? n : -1;
}

}  // namespace

int ConfigStore::editorLine(const wxString& text, long readerIndex)
{
    if (readerIndex < 0)
        return 0;
    // The reader ends a line at "\n", "\r\n" or a lone "\r" and skips empty ones; an
    // editor counts every "\n".
    int line = 1;
    long index = 0;
    bool inLine = false;
    for (size_t i = 0; i < text.length(); ++i) {
        const wxUniChar c = text[i];
        if (c == '\n' || c == '\r') {
            if (c == '\n')
                ++line;
            inLine = false;
            continue;
        }
        if (!inLine) {
            if (index == readerIndex)
                return line;
            ++index;
            inLine = true;
        }
    }
    return 0;
}

bool ConfigStore::parses(const wxString& text, int& badLine, wxString& complaint)
{
    // The reader takes "=1" as an entry no key reaches (and asserts): refused as a bad
    // line, unless the reader complains about an earlier one.
    const int keyless = firstKeylessLine(text);
    const wxString keylessWords = "an entry without a key before its '='";
    complaint = firstComplaint(text);
    if (complaint.empty()) {
        if (keyless == 0)
            return true;
        badLine = keyless;
        complaint = keylessWords;
        return false;
    }
    // The reader numbers only the lines that are not empty ("line 3: '=' expected.",
    // from 1; "key 'A' was first found at line 2.", from 0): both become the line an
    // editor shows. A group never closed loses the number (the character the complaint
    // quotes is a NUL), so the line is then found by reading ever longer heads.
    const wxString lineWords = "line ", firstWords = "was first found at line ";
    const size_t lineAt = complaint.find(lineWords);
    size_t end = 0;
    badLine = lineAt == wxString::npos ? 0
                                       : editorLine(text, numberAt(complaint, lineAt + lineWords.length(), end) - 1);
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
    // Read from text, the reader names no file and its "line N: " goes: the refusal
    // names the line itself.
    complaint.Replace("file '', ", "");
    complaint.Replace("file '': ", "");
    if (complaint.StartsWith(lineWords) && complaint.find(": ") != wxString::npos)
        complaint = complaint.Mid(complaint.find(": ") + 2);
    const size_t firstAt = complaint.rfind(firstWords);
    if (firstAt != wxString::npos) {
        const size_t from = firstAt + firstWords.length();
        const long first = numberAt(complaint, from, end);
        if (first >= 0)
            complaint = complaint.Left(from) << editorLine(text, first) << complaint.Mid(end);
    }
    // A character the reader quotes may be a control; a group never closed makes it
    // quote the end of the line, which says nothing.
    complaint = withoutControls(complaint);
    if (complaint.StartsWith("unexpected character"))
        complaint = "a group name without its closing ']'";
    if (keyless != 0 && keyless < badLine) {
        badLine = keyless;
        complaint = keylessWords;
    }
    return false;
}

bool ConfigStore::checkFile(const wxString& path, bool mayBeMissing, wxString& failure, wxString* textOut)
{
    WholeFile::End end;
    uid_t linkOwner = kNoRefusedLink;
    if (int err = WholeFile::resolve(std::string(path.utf8_str()), end, &linkOwner)) {
        if (linkOwner != kNoRefusedLink)
            failure = wxString::Format("Configuration file %s cannot be read: %s", path, linkRefused(end.path, linkOwner));
        else if (err == ENOENT && mayBeMissing)
            failure = wxString::Format("Configuration file %s cannot be created: its directory %s does not exist", path,
                                       wxString::FromUTF8(end.path));
        else
            failure = wxString::Format("Configuration file %s cannot be read, %s", path, ErrnoText::of(err));
        return false;
    }
    // Non-blocking: opening a FIFO must not wait for a writer; fstat then refuses it. The
    // end of the walk just checked is opened in the directory it opened, and only if it is
    // still no link.
    UniqueFd fd(openat(end.dir.get(), end.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        // A file (or a link's target) not there yet is created in the directory the walk opened.
        if (err == ENOENT && mayBeMissing)
            return true;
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
    wxString why = pastLimits(size_t(st.st_size), 0);
    std::string bytes;
    if (why.empty()) {
        if (int err = WholeFile::readAll(fd.get(), bytes, kMaxBytes)) {
            if (err != EFBIG) {
                failure = wxString::Format("Configuration file %s cannot be read, %s", path, ErrnoText::of(err));
                return false;
            }
            why = pastLimits(kMaxBytes + 1, 0);
        }
    }
    wxString text;
    if (why.empty())
        why = refusal(bytes, &text);
    if (!why.empty()) {
        failure = wxString::Format("Configuration file %s %s", path, why);
        return false;
    }
    if (textOut)
        *textOut = text;
    return true;
}

namespace {

// A line of a refused file as its refusal quotes it.
wxString quotedLine(const wxString& line)
{
    return "\"" + Utf8Text::cut(withoutControls(line.Strip(wxString::both))) + "\"";
}

}  // namespace

wxString ConfigStore::refusal(const std::string& fileBytes, wxString* textOut)
{
    const wxString past = pastLimits(fileBytes);
    if (!past.empty())
        return past;
    // The byte-order mark some editors write first is no part of the text.
    const std::string mark = "\xEF\xBB\xBF";
    const std::string bytes = fileBytes.compare(0, mark.size(), mark) == 0 ? fileBytes.substr(mark.size()) : fileBytes;
    const wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty() && !bytes.empty()) {
        int line = 1;
        for (size_t at = 0; at < bytes.size(); ++line) {
            const size_t end = std::min(bytes.find('\n', at), bytes.size());
            if (end > at && wxString::FromUTF8(bytes.data() + at, end - at).empty())
                return wxString::Format("is not UTF-8 text, line %d: %s", line,
                                        quotedLine(Utf8Text::decode(bytes.data() + at, end - at)));
            at = end + 1;
        }
        return "is not UTF-8 text";
    }
    int line = 0;
    wxString complaint;
    if (!parses(text, line, complaint)) {
        wxArrayString lines = wxStringTokenize(text, "\n", wxTOKEN_RET_EMPTY_ALL);
        const wxString lineText = line >= 1 && size_t(line) <= lines.size() ? lines[line - 1] : wxString();
        return wxString::Format("cannot be parsed, line %d: %s (%s)", line, quotedLine(lineText), complaint);
    }
    if (textOut)
        *textOut = text;
    return "";
}

std::vector<wxString> ConfigStore::openDirectoryWarnings(const wxString& path)
{
    WholeFile::End end;
    std::vector<WholeFile::Step> steps;
    WholeFile::resolve(std::string(path.utf8_str()), end, nullptr, &steps);
    std::vector<wxString> warnings;
    std::vector<std::string> warned;
    for (const WholeFile::Step& step : steps) {
        const std::string who =
            FileTrustPolicy::otherWriters(step.dirStat, geteuid(), step.entryExists ? &step.entryOwner : nullptr);
        if (who.empty() || std::find(warned.begin(), warned.end(), step.dir) != warned.end())
            continue;
        warned.push_back(step.dir);
        const struct stat& st = step.dirStat;
        warnings.push_back(wxString::Format("Configuration directory %s can be written by %s (owner %u, group %u, "
                                            "mode %04o): another user can replace configuration file %s",
                                            wxString::FromUTF8(step.dir), who, unsigned(st.st_uid),
                                            unsigned(st.st_gid), unsigned(st.st_mode & 07777), path));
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
    // Writes are checked before they change the store; any other change is checked here,
    // so the file never holds a text its next start refuses.
    if (bytes != checkedText) {
        const wxString why = refusal(bytes);
        if (!why.empty()) {
            failure = wxString::Format("Cannot write configuration file %s: with the changes it %s", localPath, why);
            zkLogError("%s", failure);
            return false;
        }
    }
    const std::string path(localPath.utf8_str());
    std::string target;
    uid_t linkOwner = kNoRefusedLink;
    const bool existed = access(path.c_str(), F_OK) == 0;
    if (int err = WholeFile::replaceKeeping(path, bytes, 0644, target, &linkOwner)) {
        failure = writeFailure(err, target, linkOwner);
        zkLogError("%s", failure);
        return false;
    }
    savedText = bytes;
    failure.clear();
    if (!existed)
        zkLogMessage("Created configuration file %s", localPath);
    return true;
}

bool ConfigStore::DeleteAll()
{
    // Emptied entry by entry: the framework's own delete-all would remove the file by its
    // path, through whatever links the directories on the way hold.
    SetPath("/");
    std::vector<wxString> groups, entries;
    wxString name;
    long index = 0;
    for (bool more = GetFirstGroup(name, index); more; more = GetNextGroup(name, index))
        groups.push_back(name);
    for (bool more = GetFirstEntry(name, index); more; more = GetNextEntry(name, index))
        entries.push_back(name);
    for (const wxString& group : groups)
        DeleteGroup("/" + group);
    for (const wxString& entry : entries)
        DeleteEntry("/" + entry, false);
    savedText = checkedText = saved(*this);
    globalStore.reset();
    lockedStore.reset();
    if (localPath.empty())
        return true;
    // The file itself goes, a link there included (never what it leads to), as the
    // framework removes it; the directories on the way are walked as for every write.
    WholeFile::End end;
    uid_t linkOwner = kNoRefusedLink;
    int err = WholeFile::resolve(std::string(localPath.utf8_str()), end, &linkOwner, nullptr, false);
    if (err == 0 && unlinkat(end.dir.get(), end.name.c_str(), 0) != 0 && errno != ENOENT)
        err = errno;
    if (err == 0)
        return true;
    failure = wxString::Format("Cannot delete configuration file %s", localPath);
    failure << (linkOwner != kNoRefusedLink ? ": " + linkRefused(end.path, linkOwner) : ", " + ErrnoText::of(err));
    zkLogError("%s", failure);
    return false;
}

bool ConfigStore::DoReadString(const wxString& key, wxString* value) const
{
    const wxString absolute = absoluteKey(key);
    if (lockedStore && lockedStore->HasEntry(absolute))
        return lockedStore->Read(absolute, value);
    // The framework's read creates every missing group on the way to the key; HasEntry
    // looks without creating any.
    if (HasEntry(key))
        return wxFileConfig::DoReadString(key, value);
    return globalStore && globalStore->HasEntry(absolute) && globalStore->Read(absolute, value);
}

bool ConfigStore::DeleteEntry(const wxString& key, bool deleteGroupIfEmpty)
{
    const bool global = globalStore && globalStore->DeleteEntry(absoluteKey(key), deleteGroupIfEmpty);
    return wxFileConfig::DeleteEntry(key, deleteGroupIfEmpty) || global;
}

bool ConfigStore::DeleteGroup(const wxString& key)
{
    const bool global = globalStore && globalStore->DeleteGroup(absoluteKey(key));
    return wxFileConfig::DeleteGroup(key) || global;
}

wxString ConfigStore::absoluteKey(const wxString& key) const
{
    return key.StartsWith("/") ? key : GetPath() + "/" + key;
}

namespace {

// True when `text` has no control character and nothing that is no Unicode character:
// its entry line (or group line) is then one line that the INI reader reads back.
bool plainText(const wxString& text)
{
    for (wxUniChar c : text) {
        const wxUint32 v = c.GetValue();
        if (v < 0x20 || (v >= 0x7f && v < 0xa0) || (v >= 0xd800 && v < 0xe000) || v > 0x10ffff)
            return false;
    }
    return true;
}

// At most how many bytes a plain write of `value` at `key` (below the group `path`)
// adds: one line for each group on the way and one for the entry, each character at most
// an escape and four bytes.
size_t mostBytesAdded(const wxString& path, const wxString& key, const wxString& value)
{
    const size_t length = path.length() + 1 + key.length();
    const size_t parts = size_t(path.Freq('/') + key.Freq('/')) + 2;
    return parts * (8 * length + 4) + 8 * value.length() + 4;
}

// True when `text` holds the line "[group]" that the store writes for the group at the
// absolute path `group`. False too for a name the store would escape there.
bool holdsGroupLine(const std::string& text, const wxString& group)
{
    for (wxUniChar c : group) {
        const wxUint32 v = c.GetValue();
        if (v < 0x7f && !wxIsalnum(c) && !wxStrchr(wxT("@_/-!.*%()"), c))
            return false;
    }
    const std::string line = "[" + std::string(group.utf8_str()).substr(1) + "]\n";
    return text.compare(0, line.size(), line) == 0 || text.find("\n" + line) != std::string::npos;
}

}  // namespace

int ConfigStore::linesAdded(const wxString& key) const
{
    return linesAdded(saved(const_cast<ConfigStore&>(*this)), key);
}

int ConfigStore::linesAdded(const std::string& text, const wxString& key) const
{
    // An entry or a group only the global file holds gets its line in the local file on
    // its first write: not seen from here.
    if (!globalPath.empty())
        return -1;
    const wxString name = key.AfterLast('/');
    if (name.empty() || name == "." || name == ".." || name[0] == '!')
        return -1;
    wxArrayString parts;
    wxSplitPath(parts, key.StartsWith("/") ? key : GetPath() + "/" + key);
    if (parts.empty())
        return -1;
    wxString entry;
    for (const wxString& part : parts)
        entry << "/" << part;
    if (HasEntry(entry))
        return 0;  // every entry of the local file has its line
    // A new entry goes below its group's line; a group without one gets it, below its
    // parent's, which gets one too unless it has entries or subgroups that hold lines.
    int lines = 1;
    for (size_t depth = parts.size() - 1; depth > 0; --depth) {
        wxString group;
        for (size_t i = 0; i < depth; ++i)
            group << "/" << parts[i];
        if (HasGroup(group)) {
            // A group made without a line (by a path set, or "[A/B]" read without "[A]")
            // or one whose line the file spells otherwise: not known from here.
            return holdsGroupLine(text, group) ? lines : -1;
        }
        ++lines;
    }
    return lines;  // the root group has no line
}

bool ConfigStore::DoWriteString(const wxString& key, const wxString& value)
{
    refusedWrite.clear();
    if (isLocked(key)) {
        refusedWrite = lockRefusal(key, &value);
        if (refusedWrite.empty())
            return true;
        zkLogWarning("%s", refusedWrite);
        return false;
    }
    // The value the global file holds, written again, stays out of the user's file.
    wxString held;
    if (globalStore && !HasEntry(key) && DoReadString(key, &held) && held == value)
        return true;
    const bool plain = plainText(key) && plainText(value);
    const std::string before = saved(*this);
    if (plain && pastLimits(before.size() + mostBytesAdded(GetPath(), key, value), 0).empty()) {
        // A plain write keeps every line readable, so only its lines are counted: exactly
        // when they can be, otherwise at most one for each part of the key when that fits.
        const size_t lines = size_t(std::count(before.begin(), before.end(), '\n'));
        const int added = linesAdded(before, key);
        const size_t most = lines + (added >= 0 ? size_t(added) : size_t(GetPath().Freq('/') + key.Freq('/')) + 2);
        const wxString why = pastLimits(0, most);
        if (added >= 0 && !why.empty()) {
            refusedWrite = wxString::Format("Cannot store %s: with it configuration file %s %s", key, localPath, why);
            zkLogError("%s", refusedWrite);
            return false;
        }
        if (why.empty()) {
            // A text known to be read at a start stays one, so the flush need not read it again.
            const bool known = before == savedText || before == checkedText;
            if (!wxFileConfig::DoWriteString(key, value))
                return false;
            if (known)
                checkedText = saved(*this);
            return true;
        }
    }
    // The text it already holds changes nothing (the framework leaves such an entry as it
    // is, one of the global file too).
    wxString stored;
    if (DoReadString(key, &stored) && stored == value)
        return wxFileConfig::DoWriteString(key, value);

    // Tried on a copy of the text first, so a refused write leaves the store as it was.
    std::string after;
    bool tried = false;
    {
        ParseComplaints quiet;  // the text is the store's own, read before
        wxStringInputStream in(markBlankLines(wxString::FromUTF8(before.data(), before.size())));
        wxFileConfig copy(in, wxConvUTF8);
        copy.SetPath(GetPath());
        tried = copy.Write(key, value);
        if (tried)
            after = saved(copy);
    }
    // The store's own refusal, outside the quiet scope so that its record reaches the log.
    if (!tried)
        return wxFileConfig::DoWriteString(key, value);
    // A plain write keeps every line readable; only the limits can refuse it.
    const wxString why = plain ? pastLimits(after) : refusal(after);
    if (!why.empty()) {
        refusedWrite = wxString::Format("Cannot store %s: with it configuration file %s %s", key, localPath, why);
        zkLogError("%s", refusedWrite);
        return false;
    }
    if (!wxFileConfig::DoWriteString(key, value))
        return false;
    checkedText = after;
    return true;
}

ConfigStore::Held ConfigStore::held(const wxString& key) const
{
    Held h;
    wxArrayString parts;
    wxSplitPath(parts, absoluteKey(key));
    for (const wxString& part : parts)
        h.key << "/" << part;
    if (parts.empty())
        return h;
    // Looked at without the framework's read, which would make the groups on the way.
    h.local = HasEntry(h.key) && wxFileConfig::DoReadString(h.key, &h.value);
    h.global = globalStore && globalStore->HasEntry(h.key) && globalStore->Read(h.key, &h.globalValue);
    wxString group;
    for (size_t i = 0; i + 1 < parts.size() && h.newGroup.empty(); ++i) {
        group << "/" << parts[i];
        if (!HasGroup(group))
            h.newGroup = group;
    }
    return h;
}

void ConfigStore::restore(const std::vector<Held>& earlier)
{
    for (auto h = earlier.rbegin(); h != earlier.rend(); ++h) {
        if (h->key.empty())
            continue;
        // The framework's own calls: what was there passes no check again, and a value
        // the global file holds stays out of the user's file.
        if (h->local)
            wxFileConfig::DoWriteString(h->key, h->value);
        else if (!h->newGroup.empty())
            wxFileConfig::DeleteGroup(h->newGroup);
        else if (HasEntry(h->key))
            wxFileConfig::DeleteEntry(h->key, false);
        if (h->global && !globalStore->HasEntry(h->key))
            globalStore->Write(h->key, h->globalValue);
    }
}

bool ConfigStore::isLocked(const wxString& key) const
{
    return lockedStore && lockedStore->HasEntry(absoluteKey(key));
}

wxString ConfigStore::lockRefusal(const wxString& key, const wxString* value) const
{
    if (!isLocked(key))
        return "";
    const wxString absolute = absoluteKey(key);
    wxString held;
    if (value && lockedStore->Read(absolute, &held) && held == *value)
        return "";
    return wxString::Format("Cannot store %s: attempt to change immutable key '%s' ignored, "
                            "configuration file %s holds it with '!'",
                            key, absolute.AfterLast('/'), globalPath);
}

std::vector<std::pair<wxString, wxString>> ConfigStore::lockedEntries(const wxString& group) const
{
    std::vector<std::pair<wxString, wxString>> found;
    if (!lockedStore || !lockedStore->HasGroup(group))
        return found;
    const wxString before = lockedStore->GetPath();
    lockedStore->SetPath(group);
    wxString name;
    long index = 0;
    for (bool more = lockedStore->GetFirstEntry(name, index); more; more = lockedStore->GetNextEntry(name, index)) {
        wxString value;
        lockedStore->Read(name, &value);
        found.emplace_back(group + "/" + name, value);
    }
    lockedStore->SetPath(before);
    return found;
}

bool ConfigStore::canWrite(wxString& reason) const
{
    if (localPath.empty())
        return true;
    WholeFile::End end;
    uid_t linkOwner = kNoRefusedLink;
    const int walked = WholeFile::resolve(std::string(localPath.utf8_str()), end, &linkOwner);
    int err = walked;
    if (linkOwner != kNoRefusedLink) {
        // Someone else's link on the way to the file: worth a line even when only asked.
        reason = writeFailure(err, end.path, linkOwner);
        zkLogError("%s", reason);
        return false;
    }
    if (err == 0 && faccessat(end.dir.get(), end.name.c_str(), W_OK, 0) != 0) {
        err = errno;
        // A file not there yet is created in its directory.
        if (err == ENOENT)
            err = faccessat(end.dir.get(), ".", W_OK, 0) == 0 ? 0 : errno;
    }
    if (err == 0)
        return true;
    reason = writeFailure(err, walked == 0 ? end.path : std::string(), linkOwner);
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
    return wxString::FromUTF8(FileTrustPolicy::refusedLink(link, owner, geteuid()));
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
