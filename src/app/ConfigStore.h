// ConfigStore: the configuration store, the framework's INI store with changes that keep
// an administrator's file as it was left: a file is checked before it is used (anything
// but a regular file, a file too large for a configuration, one that cannot be read, or a
// line the INI reader would drop refuses it, so nothing is lost by a later rewrite), and a
// flush writes only when the text changed, through WholeFile::replaceKeeping (through a
// link to its target, owner, group and mode kept, a temporary file and rename), never
// creating a directory.
//
// Threads: as wxFileConfig; LocalApplication serialises every use under its configMutex.
#pragma once

#include <wx/fileconf.h>
#include <wx/string.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class ConfigStore : public wxFileConfig {
public:
    // `localPath` is read and written; `globalPath` ("" for none) only read beneath it.
    // Check both with checkFile first.
    ConfigStore(const wxString& localPath, const wxString& globalPath);

    // Why the INI text would lose a line when read: false with the 1-based number and
    // the reader's complaint of the first line it refuses; true when every line is read.
    static bool parses(const wxString& text, int& badLine, wxString& complaint);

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

    // Checks a file before the store reads it: true when it can be used, with its text in
    // `text` when given. A missing file is usable when `mayBeMissing` and its directory
    // exists (it is created by the first flush). Otherwise false with a text that names
    // the file (and the first bad line, or the link not followed). Links are followed only
    // as WholeFile::followLinks allows. Never blocks on a FIFO or reads a device.
    static bool checkFile(const wxString& path, bool mayBeMissing, wxString& failure, wxString* text = nullptr);

    // Warnings for a start about the directories that hold `path` and the end of its
    // links: one for each that another user can change entries of (FileTrustPolicy).
    static std::vector<wxString> openDirectoryWarnings(const wxString& path);

    // Runs `write` (a Write of `key` into this store) unless the local file would then be
    // past pastLimits: then the store is put back as it was, the refusal is logged, and
    // false comes with the reason, as it does when the store refuses the write itself.
    bool writeWithinLimits(const wxString& key, const std::function<bool()>& write, wxString& reason);

    // Writes the store to the local file when its text differs from what the file was
    // last read or written with; logs and returns false on failure (see lastFailure).
    bool Flush(bool currentOnly = false) override;

    // Why the last flush failed, naming the file; "" after a flush that succeeded.
    const wxString& lastFailure() const { return failure; }

    // True when a flush could write the file now; else false with the reason (naming the
    // file). For commands that store a setting later, on another event.
    bool canWrite(wxString& reason) const;

    const wxString& writablePath() const { return localPath; }

private:
    // "Cannot write configuration file ..." with the reason: the error, or the link of
    // another user (`linkOwner`) that followLinks refused.
    wxString writeFailure(int err, const std::string& target, uid_t linkOwner) const;
    static wxString linkRefused(const std::string& link, uid_t owner);

    wxString localPath;
    std::string savedText;  // the local file's text as last read or written
    wxString failure;
};
