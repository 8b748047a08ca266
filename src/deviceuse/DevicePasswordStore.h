// DevicePasswordStore: saved device passwords, an ordered list of {key, password} pairs
// found by the device's password key ("<server part>.<address>").
//
// With a file path the pairs live in that file, readable and writable by the owner only
// (mode 0600 in a 0700 directory): read once at the first operation, rewritten whole
// (temporary file, then rename) after every change. A file that is there but refused at
// the read (of another kind or user, too large, behind a refused link) is never written
// over: the changes then live in memory only, each save failing with the refusal
// logged. Without a path they live in memory only. Passwords never reach the log:
// failures name the file and the error only.
// Threads: the main thread, always with LocalApplication::dataMutex held; no lock of its
// own.
#pragma once

#include <wx/string.h>

#include <string>
#include <utility>
#include <vector>

class DevicePasswordStore {
public:
    using Pair = std::pair<wxString, wxString>;

    // Memory only.
    DevicePasswordStore() = default;
    // Kept in the owner-only file `path` (created on the first change).
    explicit DevicePasswordStore(std::string path);
    virtual ~DevicePasswordStore() = default;

    // The store file of this user: "$XDG_CONFIG_HOME/zkcl/device-passwords", else
    // "<home>/.config/zkcl/device-passwords".
    static std::string userStorePath();

    // The password of the first pair with this key; empty when there is none.
    virtual wxString find(const wxString& key);
    // Appends the pair unless the same key and password are already stored together.
    virtual void add(const wxString& key, const wxString& password);
    // Removes the first pair with this key, bringing the next one into force.
    virtual void removeFirst(const wxString& key);
    virtual void clear();
    // Adds each pair as `add` does, with one save for all of them; true when the file now
    // holds every pair this store has (written, or nothing left unsaved), else false with
    // `why` in words (the file refused at the read, the write's error, memory only).
    bool addAll(const std::vector<Pair>& list, wxString& why);

    const std::string& path() const { return filePath; }

    // The earlier flat setting: tokens split at every ",", a trailing empty token
    // dropped, taken two at a time as key and password.
    static std::vector<Pair> parsePresaved(const wxString& text);
    // The file's form: one "key<TAB>password" line per pair, "%", TAB, CR and LF written
    // as "%XX" (UTF-8 bytes).
    static std::string encodeFile(const std::vector<Pair>& pairs);
    static std::vector<Pair> decodeFile(const std::string& bytes);

private:
    void loadOnce();
    // False when the pairs are not all in the file; `unsaved` then says why.
    bool save();

    std::string filePath;
    bool loaded = false;
    wxString refusal;  // why a file that is there was not read; then it is not saved over
    wxString unsaved;  // why the last save did not write the file; empty once one did
    std::vector<Pair> pairs;
};
