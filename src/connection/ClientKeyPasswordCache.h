// ClientKeyPasswordCache: the process-wide map from a client key file's path to the
// password that last opened it, so a key asks for its password once per process.
//
// Owns the map; any connect thread may call it; `mutex` guards the map and is always the
// innermost lock. Entries are taken only after they opened a key, live in memory only
// (never written anywhere, never logged) and are wiped when replaced or at exit.
#pragma once

#include <wx/string.h>

#include <map>
#include <mutex>
#include <string>

class ClientKeyPasswordCache {
public:
    static ClientKeyPasswordCache& instance();

    // The password cached for `path` (UTF-8 bytes), or false when there is none.
    bool find(const wxString& path, std::string& password);
    // Stores the password that has just opened the key at `path`, replacing an older one.
    void store(const wxString& path, const std::string& password);
    // Forgets every entry (tests).
    void clear();

    ~ClientKeyPasswordCache();

private:
    ClientKeyPasswordCache() = default;
    std::mutex mutex;
    std::map<std::string, std::string> passwords;
};

// Overwrites a secret's bytes in a way the compiler keeps.
void wipeSecret(std::string& secret);
void wipeSecret(char* buffer, size_t size);
