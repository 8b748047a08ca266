/*
 * Provides the base's fallback operations and the factory that turns an XML element name into a
 * new record. createByName scans a fixed ten-entry table in order and calls the matching maker,
 * which allocates a default record with new.
 */
#include "records/SerializablePayload.h"

#include "records/AddressConnIdStringPayload.h"
#include "records/HostPortPayload.h"
#include "records/IgnoreDevicePayload.h"
#include "records/QualifiedAddressPayload.h"
#include "records/RenameServerPayload.h"
#include "records/ReversePayload.h"
#include "records/SetDeviceNicknamePayload.h"
#include "records/StringPayload.h"
#include "records/ToggleAutoUsePayload.h"
#include "records/ToggleWaypostPayload.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(SerializablePayload, wxObject);

// The base has no XML form: it serializes to an empty string and refuses every deserialize, so
// only subclasses give a real round trip.
wxString SerializablePayload::serialize(int) const
{
    return wxString();
}

bool SerializablePayload::deserialize(const wxString&)
{
    return false;
}

// Stored as the base class here, so each subclass overrides this to store its own exact class.
void SerializablePayload::storeIn(wxThreadEvent& event) const
{
    event.SetPayload(*this);
}

namespace {
// One instantiation per table entry, giving each class a plain function pointer.
template <class T>
SerializablePayload* make()
{
    return new T;
}

// Pairs an element name with the function that builds its record.
struct Maker {
    const char* name;
    SerializablePayload* (*create)();
};

// A fixed table rather than wx's class registry: outside text must not be able to
// default-construct arbitrary registered classes.
const Maker kMakers[] = {
    {"QualifiedAddressPayload", &make<QualifiedAddressPayload>},
    {"StringPayload", &make<StringPayload>},
    {"SetDeviceNicknamePayload", &make<SetDeviceNicknamePayload>},
    {"RenameServerPayload", &make<RenameServerPayload>},
    {"IgnoreDevicePayload", &make<IgnoreDevicePayload>},
    {"ToggleAutoUsePayload", &make<ToggleAutoUsePayload>},
    {"ReversePayload", &make<ReversePayload>},
    {"HostPortPayload", &make<HostPortPayload>},
    {"AddressConnIdStringPayload", &make<AddressConnIdStringPayload>},
    {"ToggleWaypostPayload", &make<ToggleWaypostPayload>},
};
}

SerializablePayload* SerializablePayload::createByName(const wxString& name)
{
    for (const Maker& m : kMakers) {
        // The match is exact and case-sensitive. Names are unique in the table, so at most one
        // entry matches.
        if (name == m.name)
            return m.create();
    }
    return nullptr;
}
