// ConfigStore: the configuration store, the framework's INI store with changes that keep
// an administrator's file as it was left: a file is checked before it is used (anything
// but a regular file, a file too large for a configuration, one that cannot be read, or a
// line the INI reader would drop refuses it, so nothing is lost by a later rewrite); a
// write that would give the file a text the start refuses is refused and changes nothing;
// a flush writes only when the text changed and never a text the start refuses, through
// WholeFile::replaceKeeping (the path walked one component at a time, a link followed
// only when root or this user owns it, owner, group and mode kept, a temporary file and
// rename in the directory the walk opened), never creating a directory. Reads create no
// group. An entry the global file writes with '!' (an administrator's lock) is read from
// there whatever the user's file holds, and a write or delete of it changes nothing.
//
// Threads: as wxFileConfig; LocalApplication serialises every use under its configMutex.
#pragma once

#include <wx/fileconf.h>
#include <wx/string.h>

#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class ConfigStore : public wxFileConfig {
public:
    // `localPath` is read and written; `globalPath` ("" for none) only read beneath it.
    // The store takes their texts as checkFile read them (through the descriptor its walk
    // opened): no file is read again by its path. `localText` is "" for a file not there yet.
    ConfigStore(const wxString& localPath, const wxString& localText, const wxString& globalPath,
                const wxString& globalText);

    // What a start says about the two texts, each naming the file and the line: a user's
    // value of a locked key, which is ignored, and a group given again (its entries are
    // read as the group's, as the framework reads them).
    const std::vector<wxString>& warnings() const { return readWarnings; }

    // Why the INI text would lose a line when read: false with the number of the first
    // line it refuses as an editor shows it and the reader's complaint about it (any line
    // the complaint names given the same way); true when every line is read. An entry
    // without a key ("=1") is such a line.
    static bool parses(const wxString& text, int& badLine, wxString& complaint);

    // The line an editor shows (from 1, every line counted) of the INI reader's line
    // `readerIndex` (from 0; the reader skips empty lines and also ends one at a "\r");
    // 0 when the text has no such line.
    static int editorLine(const wxString& text, long readerIndex);

    // The largest configuration accepted, in bytes and in lines: far beyond any real
    // one, and small enough that the INI reader (whose insertion of a group's keys grows
    // with the square of their number) reads it in a few seconds at most.
    static const size_t kMaxBytes = 4u << 20;
    static const size_t kMaxLines = 20000;

    // What a file of `bytes` bytes and `lines` lines (or of `text`) is past of the two
    // limits above, as the end of a sentence about it ("is larger than 4 MiB, ..."); ""
    // within them. The start refuses such a file, so a write never makes one.
    static wxString pastLimits(size_t bytes, size_t lines);
    static wxString pastLimits(const std::string& text);

    // Why a start would refuse a file holding `bytes`, as the end of a sentence about it
    // (pastLimits, "is not UTF-8 text, line 2: ...", "cannot be parsed, line 3: ..."); ""
    // when it reads every line, with the text in `text` when given. A UTF-8 byte-order
    // mark at the start is no part of the text (a rewrite leaves it out).
    static wxString refusal(const std::string& bytes, wxString* text = nullptr);

    // Checks a file before the store reads it: true when it can be used, with its text in
    // `text` when given. A missing file is usable when `mayBeMissing` and its directory
    // exists (it is created by the first flush). Otherwise false with a text that names
    // the file (and the first bad line, or the link not followed). The path is walked as
    // WholeFile::resolve does. Never blocks on a FIFO or reads a device.
    static bool checkFile(const wxString& path, bool mayBeMissing, wxString& failure, wxString* text = nullptr);

    // Warnings for a start about every directory on the way to `path` (from "/", through
    // its links): one for each where another user could put something else in place of
    // what the way takes from it (FileTrustPolicy::otherWriters).
    static std::vector<wxString> openDirectoryWarnings(const wxString& path);

    // Why the last write into the store was refused because the local file would then
    // be refused at a start ("Cannot store KEY: with it configuration file ..."); "" when
    // it was not refused for that. The refusal is logged where it is made.
    const wxString& writeRefusal() const { return refusedWrite; }

    // Writes the store to the local file when its text differs from what the file was
    // last read or written with, unless a start would refuse that text; logs and returns
    // false on failure (see lastFailure).
    bool Flush(bool currentOnly = false) override;

    // Empties the store and removes the local file (a link there, not what it leads to),
    // the directories on the way walked as for a write; a global file stays.
    bool DeleteAll() override;
    // In the store only (never in the global file): the value that file holds is not read
    // any more in this run, as the framework's layered store forgets it; a locked one is.
    bool DeleteEntry(const wxString& key, bool deleteGroupIfEmpty = true) override;
    bool DeleteGroup(const wxString& key) override;

    // Why the last flush failed, naming the file; "" after a flush that succeeded.
    const wxString& lastFailure() const { return failure; }

    // True when the global file locks `key` with '!'.
    bool isLocked(const wxString& key) const;
    // Why the store refuses to give the locked `key` the text `value` (null: to delete
    // it), as writeRefusal words it ("Cannot store KEY: attempt to change immutable key
    // ..."); "" when no lock stands in the way. Logs nothing.
    wxString lockRefusal(const wxString& key, const wxString* value) const;
    // The locked entries directly in the group at the absolute path `group`: (absolute
    // key, value) each.
    std::vector<std::pair<wxString, wxString>> lockedEntries(const wxString& group) const;

    // What the store holds at `key` before one change of a list (the user's entry, the
    // global file's, the first group on the way it lacks), for restore().
    struct Held {
        wxString key;  // from the root
        bool local = false;
        wxString value;
        bool global = false;
        wxString globalValue;
        wxString newGroup;  // "" when the store has every group on the way
    };
    Held held(const wxString& key) const;
    // Puts back, the last first, what `earlier` took before each change of a list that a
    // later change of it was refused: every key reads as it did and a group a change made
    // is gone. An entry a removal took from the user's file comes back at the end of its
    // group. Checks and logs nothing.
    void restore(const std::vector<Held>& earlier);

    // True when a flush could write the file now; else false with the reason (naming the
    // file). For commands that store a setting later, on another event.
    bool canWrite(wxString& reason) const;

    const wxString& writablePath() const { return localPath; }

    // How many lines a plain write at `key` adds to the local file's text: exactly, so a
    // write near the line limit is counted without trying it on a copy; -1 when that is
    // not known here (a global file, a group without its line, a name not of an entry).
    int linesAdded(const wxString& key) const;

protected:
    bool DoReadString(const wxString& key, wxString* value) const override;
    // Texts, numbers and booleans are all written here.
    bool DoWriteString(const wxString& key, const wxString& value) override;

private:
    // "Cannot write configuration file ..." with the reason: the error, or the link of
    // another user (`linkOwner`) that the walk refused.
    wxString writeFailure(int err, const std::string& target, uid_t linkOwner) const;
    static wxString linkRefused(const std::string& link, uid_t owner);
    int linesAdded(const std::string& text, const wxString& key) const;

    // `key` from the root, as the global store is always used there.
    wxString absoluteKey(const wxString& key) const;

    wxString localPath;
    wxString globalPath;
    // The global file's entries: read where the user's file has none, never written.
    std::unique_ptr<wxFileConfig> globalStore;
    // The global file's entries written with '!', by their names without it: read before
    // the user's, never changed.
    std::unique_ptr<wxFileConfig> lockedStore;
    std::vector<wxString> readWarnings;
    std::string savedText;    // the local file's text as last read or written
    std::string checkedText;  // a text the last write checked as one a start reads
    wxString failure;
    wxString refusedWrite;
};
