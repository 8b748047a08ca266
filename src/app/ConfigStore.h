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

#include <string>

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

    // Checks a file before the store reads it: true when it can be used, with its text in
    // `text` when given. A missing file is usable when `mayBeMissing` and its directory
    // exists (it is created by the first flush). Otherwise false with a text that names
    // the file (and the first bad line). Never blocks on a FIFO or reads a device.
    static bool checkFile(const wxString& path, bool mayBeMissing, wxString& failure, wxString* text = nullptr);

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
    wxString localPath;
    std::string savedText;  // the local file's text as last read or written
    wxString failure;
};
