// ConfigStore: the configuration store, the framework's INI store with two changes that
// keep a user's file safe: a file is checked before it is used (a directory, a file that
// cannot be read, or a line the INI reader would drop refuses it, so nothing is lost by a
// later rewrite), and every flush replaces the writable file through WholeFile (a
// temporary file in the same directory, then rename), never creating a directory.
//
// Threads: as wxFileConfig; LocalApplication serialises every use under its configMutex.
#pragma once

#include <wx/fileconf.h>
#include <wx/string.h>

class ConfigStore : public wxFileConfig {
public:
    // `localPath` is read and written; `globalPath` ("" for none) only read beneath it.
    // Check both with checkFile first.
    ConfigStore(const wxString& localPath, const wxString& globalPath);

    // Why the INI text would lose a line when read: false with the 1-based number and
    // the reader's complaint of the first line it refuses; true when every line is read.
    static bool parses(const wxString& text, int& badLine, wxString& complaint);

    // Checks a file before the store reads it: true when it can be used. A missing file
    // is usable when `mayBeMissing` and its directory exists (it is created by the first
    // flush). Otherwise false with a text that names the file (and the first bad line).
    static bool checkFile(const wxString& path, bool mayBeMissing, wxString& failure);

    // Writes the whole store to the local file; logs and returns false on failure.
    bool Flush(bool currentOnly = false) override;

    const wxString& writablePath() const { return localPath; }

private:
    wxString localPath;
};
