/*
 * Keeps key passwords in a map keyed by the path's UTF-8 bytes, guarded by one mutex. wipeSecret
 * zeroes secret bytes through mbedtls_platform_zeroize before a string is cleared or overwritten.
 */
#include "connection/ClientKeyPasswordCache.h"

#include <mbedtls/platform_util.h>

void wipeSecret(char* buffer, size_t size)
{
    mbedtls_platform_zeroize(buffer, size);
}

void wipeSecret(std::string& secret)
{
    if (!secret.empty())
        mbedtls_platform_zeroize(&secret[0], secret.size());
    secret.clear();
}

ClientKeyPasswordCache& ClientKeyPasswordCache::instance()
{
    static ClientKeyPasswordCache cache;
    return cache;
}

ClientKeyPasswordCache::~ClientKeyPasswordCache()
{
    clear();
}

bool ClientKeyPasswordCache::find(const wxString& path, std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = passwords.find(path.utf8_string());
    if (it == passwords.end())
        return false;
    password = it->second;
    return true;
}

void ClientKeyPasswordCache::store(const wxString& path, const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] makes an empty entry for a new path, which wipeSecret leaves as it is. An
    // existing password is zeroed before the new one is assigned.
    std::string& slot = passwords[path.utf8_string()];
    wipeSecret(slot);
    slot = password;
}

void ClientKeyPasswordCache::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : passwords)
        wipeSecret(entry.second);
    passwords.clear();
}
