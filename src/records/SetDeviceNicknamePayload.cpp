/*
 * Writes and reads the nickname record as one XML line, with four numbers and then two texts after
 * eventId. Reading finds attributes by name. It narrows connectionId, idVendor and idProduct to
 * their low 16 bits, and gives address 0 when it runs past 64 bits.
 */
#include "records/SetDeviceNicknamePayload.h"

#include "records/RecordXmlReader.h"
#include "records/RecordXmlWriter.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(SetDeviceNicknamePayload, SerializablePayload);

wxString SetDeviceNicknamePayload::serialize(int eventId) const
{
    RecordXmlWriter out("SetDeviceNicknamePayload", eventId);
    out.putUnsigned("address", address);
    out.putUnsigned("connectionId", connectionId);
    out.putUnsigned("idVendor", idVendor);
    out.putUnsigned("idProduct", idProduct);
    // A text with a lone surrogate has no UTF-8 form and is written empty, so such a serial or
    // nickname comes back empty.
    out.putText("deviceSerial", deviceSerial);
    out.putText("nickname", nickname);
    return out.finish();
}

bool SetDeviceNicknamePayload::deserialize(const wxString& xml)
{
    RecordXmlReader in;
    if (!in.parse(xml))
        return false;
    // "4294967296" fits in 64 bits, so it passes the overflow check and is then cut to 0 by the
    // 32-bit cast.
    address = in.u32("address");
    connectionId = in.u16("connectionId");
    idVendor = in.u16("idVendor");
    idProduct = in.u16("idProduct");
    deviceSerial = in.text("deviceSerial");
    nickname = in.text("nickname");
    return true;
}

void SetDeviceNicknamePayload::storeIn(wxThreadEvent& event) const
{
    event.SetPayload(*this);
}
