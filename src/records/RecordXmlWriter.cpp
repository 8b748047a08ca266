#include "records/RecordXmlWriter.h"

#include <cstdio>

RecordXmlWriter::RecordXmlWriter(const char* element, int eventId)
    : m_printer(nullptr, false, 0)
{
    m_printer.OpenElement(element, false);
    putSigned("eventId", eventId);
}

void RecordXmlWriter::putUnsigned(const char* name, unsigned value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", value);
    m_printer.PushAttribute(name, buf);
}

void RecordXmlWriter::putSigned(const char* name, int value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    m_printer.PushAttribute(name, buf);
}

void RecordXmlWriter::putBool(const char* name, bool value)
{
    m_printer.PushAttribute(name, value ? "true" : "false");
}

namespace {
// wx encodes lone surrogates into bytes that no strict UTF-8 reader accepts; such a text
// counts as having no UTF-8 form.
bool hasUtf8Form(const wxString& value)
{
    for (wxUniChar c : value) {
        const wxUint32 v = c.GetValue();
        if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF)
            return false;
    }
    return true;
}
}

void RecordXmlWriter::putText(const char* name, const wxString& value)
{
    // UTF-8, never the C locale's conversion: non-ASCII text must survive the trip.
    const wxScopedCharBuffer utf8 = hasUtf8Form(value) ? value.utf8_str() : wxScopedCharBuffer();
    m_printer.PushAttribute(name, utf8.data() ? utf8.data() : "");
}

wxString RecordXmlWriter::finish()
{
    m_printer.CloseElement(false);
    return wxString::FromUTF8(m_printer.CStr(), static_cast<size_t>(m_printer.CStrSize() - 1));
}
