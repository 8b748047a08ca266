/*
 * Keeps an ordered list of key and password pairs in memory and, when given a path, in a file of
 * escaped, tab-separated lines. The first call to find, add, removeFirst, clear or addAll runs
 * loadOnce, which reads the file at most once. If the file exists but is not accepted, loadOnce
 * records why in refusal. Every change then calls save. save declines while a refusal is set;
 * otherwise it creates missing directories owner-only and rewrites the whole file, leaving its
 * reason for any failure in unsaved, which addAll passes back to its caller. parsePresaved turns a
 * comma-separated setting into pairs that addAll can take in.
 */
#include "deviceuse/DevicePasswordStore.h"
#include "app/ThreadLog.h"

#include "app/ErrnoText.h"
#include "app/WholeFile.h"

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Works on the UTF-8 bytes, so multibyte characters pass through as they are. Only the four bytes
// that would break a line, the field split or the escape itself become "%XX" in upper-case hex: a
// tab (0x09) becomes "%09" and "%" becomes "%25".
std::string escapeField(const wxString& text)
{
    std::string out;
    for (char c : std::string(text.utf8_str())) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            char buf[4];
            // Four bytes hold "%XX" plus the terminator, and every escaped byte is below 0x80, so
            // two hex digits always suffice.
            snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Returns -1 for a non-hex character, so unescapeField can keep a malformed escape as literal
// text.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

wxString unescapeField(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Decodes only when two hex digits follow the "%": "a%09b" gives 'a', tab, 'b', while a
        // "%4" at the end or "%zz" stay as they are.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    // The length is passed explicitly, so a decoded zero byte ("%00") does not cut the text short.
    return wxString::FromUTF8(out.data(), out.size());
}

// Uses HOME when it is set and not empty; otherwise the password database entry of the effective
// user; otherwise "/".
std::string homeDirectory()
{
    const char* home = getenv("HOME");
    if (home && *home)
        return home;
    struct passwd* pw = getpwuid(geteuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

// "/a/b" gives "/a"; "/a" (slash at 0) and a name with no slash both give "/".
std::string parentOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates the directory (and a missing parent) owner-only; existing ones are left alone.
bool makeDirectory(const std::string& dir)
{
    // An existing directory counts as success and its mode is left as it is.
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    // Only a missing parent (ENOENT) is repaired by recursion; any other error leaves errno for
    // the caller to report.
    if (errno != ENOENT)
        return false;
    std::string parent = parentOf(dir);
    // parentOf("/") is "/", so the recursion stops at the root instead of looping.
    if (parent == dir || !makeDirectory(parent))
        return false;
    // Second attempt once the parent exists; EEXIST also covers the directory appearing in the
    // meantime.
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

void logFileError(const char* what, const std::string& path, int err)
{
    zkLogError("%s device password store %s, %s", what, wxString::FromUTF8(path.c_str()), ErrnoText::of(err));
}

}  // namespace

// An empty path, as with the default constructor, keeps the store in memory only: both loadOnce
// and save check for it.
DevicePasswordStore::DevicePasswordStore(std::string path) : filePath(std::move(path))
{
}

// XDG_CONFIG_HOME is used only when it is absolute (starts with "/"); a relative or empty value
// falls back to the home directory's ".config".
std::string DevicePasswordStore::userStorePath()
{
    const char* xdg = getenv("XDG_CONFIG_HOME");
    std::string base = xdg && *xdg == '/' ? std::string(xdg) : homeDirectory() + "/.config";
    return base + "/zkcl/device-passwords";
}

// Commas have no escape, so every comma splits. For example, "k1,p1,k2," gives tokens k1, p1, k2
// (the trailing empty one is dropped) and then the pairs (k1,p1) and (k2,""). "a,,b" keeps its
// empty middle token.
std::vector<DevicePasswordStore::Pair> DevicePasswordStore::parsePresaved(const wxString& text)
{
    std::vector<wxString> tokens;
    wxString current;
    for (wxUniChar c : text) {
        if (c == ',') {
            tokens.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        tokens.push_back(current);
    std::vector<Pair> out;
    // With an odd token count, the last key gets an empty password.
    for (size_t i = 0; i < tokens.size(); i += 2)
        out.emplace_back(tokens[i], i + 1 < tokens.size() ? tokens[i + 1] : wxString());
    return out;
}

std::string DevicePasswordStore::encodeFile(const std::vector<Pair>& list)
{
    std::string out;
    for (const Pair& p : list)
        out += escapeField(p.first) + "\t" + escapeField(p.second) + "\n";
    return out;
}

// A last line without a trailing newline is still read. The split is at the first tab; a line with
// no tab is dropped.
std::vector<DevicePasswordStore::Pair> DevicePasswordStore::decodeFile(const std::string& bytes)
{
    std::vector<Pair> out;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        // Moves past the newline; after the last line start exceeds the size and the loop ends.
        start = end + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;  // not a pair: skipped
        out.emplace_back(unescapeField(line.substr(0, tab)), unescapeField(line.substr(tab + 1)));
    }
    return out;
}

void DevicePasswordStore::loadOnce()
{
    // loaded is set before the read, so a failed read is never retried; later calls work on the
    // in-memory list.
    if (loaded)
        return;
    loaded = true;
    if (filePath.empty())
        return;
    // The directories on the way are walked: no link of another user leads the read of
    // passwords elsewhere. Only a regular file of a bounded size is read, and its open
    // never waits (a FIFO at the path would hold the main thread).
    std::string bytes, why;
    WholeFile::Opened file;
    // A store that is there but refused is never saved over: the pairs it holds stay. A link
    // at the path is not followed and holds no pairs of this store: a save replaces the link
    // and leaves its target alone.
    if (int err = WholeFile::readRegular(filePath, bytes, why, &file, false)) {
        // A missing file (ENOENT) is the normal first run: no refusal is set, so the first save
        // creates the file.
        if (err != ENOENT) {
            // ELOOP leaves refusal empty, so a later save may replace the link. Every other error
            // blocks saving.
            if (err != ELOOP)
                refusal = wxString::FromUTF8(why);
            zkLogError("Cannot read device password store %s, %s", wxString::FromUTF8(filePath.c_str()),
                       wxString::FromUTF8(why));
        }
        return;
    }
    // The owner is checked on the opened file's own stat, not by a second lookup of the path.
    if (file.st.st_uid != geteuid()) {
        // Someone else's file could feed this user passwords for their devices.
        refusal = "it is not a file of this user";
        zkLogError("Device password store %s is not a file of this user, not used",
                   wxString::FromUTF8(filePath.c_str()));
        return;
    }
    // Group and other bits are cleared on the open descriptor, so a 0644 file becomes 0600.
    if ((file.st.st_mode & 077) != 0)
        fchmod(file.fd.get(), 0600);
    pairs = decodeFile(bytes);
}

// The checks run in order: memory only, refusal, directory, write. Each failure sets unsaved; only
// a written file clears it.
bool DevicePasswordStore::save()
{
    if (filePath.empty()) {
        unsaved = "it is kept in memory only";
        return false;
    }
    if (!refusal.empty()) {
        zkLogError("Cannot write device password store %s, it was not read (%s) and is left as it is",
                   wxString::FromUTF8(filePath.c_str()), refusal);
        unsaved = "it was not read (" + refusal + ")";
        return false;
    }
    if (!makeDirectory(parentOf(filePath))) {
        // errno is copied at once, because logging could change it.
        const int err = errno;
        logFileError("Cannot create the directory of", filePath, err);
        unsaved = "its directory cannot be created, " + ErrnoText::of(err);
        return false;
    }
    // replace returns 0 on success and an error number otherwise.
    if (int err = WholeFile::replace(filePath, encodeFile(pairs), 0600)) {
        logFileError("Cannot write", filePath, err);
        unsaved = "it cannot be written, " + ErrnoText::of(err);
        return false;
    }
    unsaved.clear();
    return true;
}

// The first match wins, so an older pair shadows a later one with the same key until removeFirst
// drops it.
wxString DevicePasswordStore::find(const wxString& key)
{
    loadOnce();
    for (const auto& p : pairs)
        if (p.first == key)
            return p.second;
    return wxString();
}

// Only an exact key-and-password duplicate is skipped, without a save. A new password for a known
// key is appended behind the old one, so find keeps returning the old one.
void DevicePasswordStore::add(const wxString& key, const wxString& password)
{
    loadOnce();
    for (const auto& p : pairs)
        if (p.first == key && p.second == password)
            return;
    pairs.emplace_back(key, password);
    // The outcome is ignored here; a failure is only logged and kept in unsaved.
    save();
}

void DevicePasswordStore::removeFirst(const wxString& key)
{
    loadOnce();
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        if (it->first == key) {
            pairs.erase(it);
            save();
            return;
        }
    }
}

void DevicePasswordStore::clear()
{
    loadOnce();
    pairs.clear();
    save();
}

// std::find compares both members of the pair. If nothing is new, no save runs and the result
// reports the last save's outcome: true when none has failed, since unsaved starts empty. An empty
// list therefore only asks whether the file already holds everything.
bool DevicePasswordStore::addAll(const std::vector<Pair>& list, wxString& why)
{
    loadOnce();
    bool added = false;
    for (const Pair& pair : list) {
        if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) {
            pairs.push_back(pair);
            added = true;
        }
    }
    if (added)
        save();
    why = unsaved;
    return unsaved.empty();
}
