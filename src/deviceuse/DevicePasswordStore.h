// DevicePasswordStore: saved device passwords, an ordered list of {key, password} pairs
// found by the device's password key ("<server part>.<address>").
//
// This form keeps the pairs in memory only, so nothing secret reaches a file; the
// owner-only persistent form replaces it without changing these operations.
// Threads: the main thread, always with LocalApplication::dataMutex held; no lock of its
// own.
#pragma once

#include <wx/string.h>

#include <utility>
#include <vector>

class DevicePasswordStore {
public:
    virtual ~DevicePasswordStore() = default;

    // The password of the first pair with this key; empty when there is none.
    virtual wxString find(const wxString& key);
    // Appends the pair unless the same key and password are already stored together.
    virtual void add(const wxString& key, const wxString& password);
    // Removes the first pair with this key, bringing the next one into force.
    virtual void removeFirst(const wxString& key);
    virtual void clear();

private:
    std::vector<std::pair<wxString, wxString>> pairs;
};
