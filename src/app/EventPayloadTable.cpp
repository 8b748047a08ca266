/*
 * Maps thread-event ids to the record class name they carry, using a fixed table searched from the
 * top. fits compares the class name supplied with an event against that entry. An absent id gives
 * null and fits any name. An id listed with "" fits only an empty name.
 */
#include "app/EventPayloadTable.h"

namespace {

// One id, and the name of the record class its events carry.
struct Row {
    int id;
    const char* recordClass;  // "" for no record
};

// Every id in use and the record class it carries.
const Row kRows[] = {
    {1, "PortPowerControlPayload"},
    {2, "AddressConnIdStringPayload"},
    {3, "AddressConnIdStringPayload"},
    {4, ""},
    {5, ""},
    {6, "SetDebugLevelPayload"},
    {7, "SetDebugLevelPayload"},
    {8, ""},
    {10, ""},
    {12, "LookupStateChangePayload"},
    {13, ""},
    {14, "ConnectionEvent"},
    {15, "DeviceEvent"},
    {16, "QualifiedAddressPayload"},
    {17, "QualifiedAddressPayload"},
    {18, "RenameServerPayload"},
    {20, "LookupStateControlEvent"},
    {21, "HostPortPayload"},
    {22, "HostPortPayload"},
    {23, "StringPayload"},
    {24, "StringPayload"},
    {25, "SetDeviceNicknamePayload"},
    {26, "AddressConnIdStringPayload"},
    {27, "MessageBoxEvent"},
    {28, "MessageBoxEvent"},
    {29, "AppExitRequestPayload"},
    {31, ""},
    {32, ""},
    {33, ""},
    {34, ""},
    {35, ""},
    {37, ""},
    {39, "ServerConfigChangedEvent"},
    {40, "LogItemEvent"},
    {43, ""},
    {44, ""},
    {46, "BindAckEvent"},
    {47, "UnbindAckEvent"},
    {48, ""},
    {49, ""},
    {50, "ToggleAutoUsePayload"},
    {51, "ToggleAutoUsePayload"},
    {52, "ToggleAutoUsePayload"},
    {53, "ToggleAutoUsePayload"},
    {54, "QualifiedAddressPayload"},
    {55, "QualifiedAddressPayload"},
    {56, ""},
    {57, "QualifiedAddressPayload"},
    {58, "QualifiedAddressPayload"},
    {59, "QualifiedAddressPayload"},
    {60, ""},
    {61, ""},
    {62, ""},
    {63, "StringPayload"},
    {64, ""},
    {65, ""},
    {66, "StartServerAdminPayload"},
    {67, "EncryptedRequest"},
    {68, "RemoteExecResponse"},
    {71, "EncryptedRequest"},
    {72, "QualifiedAddressPayload"},
    {73, "IgnoreDevicePayload"},
    {74, "IgnoreDevicePayload"},
    {75, "ReversePayload"},
    {76, "ReversePayload"},
    {77, "StringPayload"},
    {78, "ListReverseClientsAckPayload"},
    {79, ""},
    {80, "RequestDevicePasswordPayload"},
    {81, "AddressConnIdStringPayload"},
    {82, "AddressConnIdStringPayload"},
    {83, "GetPasswordPayload"},
    {84, "AddressConnIdStringPayload"},
    {85, "RenameServerByHostnamePortEvent"},
    {86, "ClearAutoUsePayload"},
    {87, "StringPayload"},
    {88, ""},
    {89, "QualifiedAddressPayload"},
    {90, ""},
    {91, "IPCRequestPayload"},
    {92, ""},
    {95, "ToggleWaypostPayload"},
    {96, ""},
    {102, "AddressConnIdStringPayload"},
    {103, ""},
    {104, "AddressConnIdStringPayload"},
    {105, "ComPortAddedPayload"},
    {106, "AddressConnIdStringPayload"},
    {107, "AddressConnIdStringPayload"},
    {108, "GetTimeInUseAckPayload"},
    {109, ""},
    {110, ""},
    {111, "QualifiedAddressPayload"},
    {112, "QualifiedAddressPayload"},
    {113, "UnbindAckEvent"},
};

}  // namespace

const char* EventPayloadTable::recordClassOf(int id)
{
    // Linear search, where the first row with the id wins. Ids missing from the table, such as 9
    // or 11, fall through to null.
    for (const Row& row : kRows)
        if (row.id == id)
            return row.recordClass;
    return nullptr;
}

bool EventPayloadTable::fits(int id, const wxString& className)
{
    const char* expected = recordClassOf(id);
    // For example, id 4 fits "" but not "StringPayload", while id 9 is absent and fits anything.
    return !expected || className == expected;
}
