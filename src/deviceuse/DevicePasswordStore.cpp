#include "deviceuse/DevicePasswordStore.h"

wxString DevicePasswordStore::find(const wxString& key)
{
    for (const auto& p : pairs)
        if (p.first == key)
            return p.second;
    return wxString();
}

void DevicePasswordStore::add(const wxString& key, const wxString& password)
{
    for (const auto& p : pairs)
        if (p.first == key && p.second == password)
            return;
    pairs.emplace_back(key, password);
}

void DevicePasswordStore::removeFirst(const wxString& key)
{
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        if (it->first == key) {
            pairs.erase(it);
            return;
        }
    }
}

void DevicePasswordStore::clear()
{
    pairs.clear();
}
