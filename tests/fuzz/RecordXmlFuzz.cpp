// Fuzz entry for the XML form of records. Byte 0 picks one of the ten record classes, the
// rest is the line the EVT command would hand it. A line that does not parse leaves the
// record as it was; one that does gives a record whose written line reads back to the same
// record (the writer leaves line breaks raw, and the parser turns CR into LF). The integer
// readers must read back what "%llu" printed.
//
// The written line is also held against the line read: each value must come from the
// attribute of its name, so a field written under another's name shows.
#include "records/RecordXmlReader.h"
#include "records/SerializablePayload.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void require(bool ok)
{
    if (!ok)
        abort();
}

const char* const kClasses[] = {
    "QualifiedAddressPayload", "StringPayload",         "SetDeviceNicknamePayload", "RenameServerPayload",
    "IgnoreDevicePayload",     "ToggleAutoUsePayload",  "ReversePayload",           "HostPortPayload",
    "AddressConnIdStringPayload", "ToggleWaypostPayload",
};

// Lines reach the EVT command as Unicode text: only code points that exist.
wxString textOf(const uint8_t* data, size_t size)
{
    const char* s = reinterpret_cast<const char*>(data);
    wxString text = wxString::FromUTF8(s, size);
    bool valid = !(text.empty() && size);
    for (wxUniChar c : text) {
        const wxUint32 v = c.GetValue();
        valid = valid && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
    }
    return valid ? text : wxString(s, wxConvISO8859_1, size);
}

// What the parser makes of raw line breaks in a value.
wxString newlinesAsParsed(wxString line)
{
    line.Replace("\r\n", "\n");
    line.Replace("\r", "\n");
    return line;
}

bool isNumber(const wxString& v)
{
    wxString digits = v.StartsWith("-") ? v.Mid(1) : v;
    return !digits.empty() && digits.find_first_not_of("0123456789") == wxString::npos;
}

// Each value written came from the attribute of the same name in the line read: a number
// from one of the integer readings, a flag from "true" or anything else, and a text as it
// was (empty when it had no UTF-8 form).
void checkWrittenFrom(const wxString& written, const RecordXmlReader& in)
{
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const wxScopedCharBuffer utf8 = written.utf8_str();
    require(doc.Parse(utf8.data(), utf8.length()) == tinyxml2::XML_SUCCESS && doc.RootElement());
    for (const tinyxml2::XMLAttribute* a = doc.RootElement()->FirstAttribute(); a; a = a->Next()) {
        if (strcmp(a->Name(), "eventId") == 0)
            continue;
        const wxString value = wxString::FromUTF8(a->Value());
        const wxString original = newlinesAsParsed(in.text(a->Name()));
        if (value == original || value.empty())
            continue;
        if (value == "true" || value == "false") {
            require((value == "true") == (original == "true"));
            continue;
        }
        require(isNumber(value));
        const uint64_t plain = RecordXmlReader::plainToInteger(original);
        require(value == wxString::Format("%u", unsigned(uint32_t(RecordXmlReader::unsignedToInteger(original)))) ||
                value == wxString::Format("%u", unsigned(uint16_t(plain))) ||
                value == wxString::Format("%u", unsigned(uint8_t(plain))) ||
                value == wxString::Format("%d", int(int32_t(plain))));
    }
}

void checkIntegers(const uint8_t* data, size_t size)
{
    if (size < 8)
        return;
    uint64_t v;
    memcpy(&v, data, 8);
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRIu64, v);
    require(RecordXmlReader::unsignedToInteger(buf) == v);
    require(RecordXmlReader::plainToInteger(buf) == v);
    snprintf(buf, sizeof buf, " \t-%" PRIu64 "x", v);
    require(RecordXmlReader::unsignedToInteger(buf) == 0 - v);
    require(RecordXmlReader::plainToInteger(buf) == 0 - v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    checkIntegers(data, size);
    const char* name = kClasses[data[0] % (sizeof kClasses / sizeof kClasses[0])];
    const wxString line = textOf(data + 1, size - 1);

    RecordXmlReader reader;
    const bool parsed = reader.parse(line);
    if (parsed) {
        std::unique_ptr<SerializablePayload> byName(SerializablePayload::createByName(reader.elementName()));
        bool known = false;
        for (const char* c : kClasses)
            known = known || reader.elementName() == c;
        require(bool(byName) == known);
    }

    std::unique_ptr<SerializablePayload> record(SerializablePayload::createByName(name));
    require(record != nullptr);
    const wxString before = record->serialize(5);
    const bool ok = record->deserialize(line);
    require(ok == parsed);
    const wxString written = record->serialize(5);
    if (!ok) {
        require(written == before);
        return 0;
    }
    require(written.StartsWith(wxString("<") + name + " eventId=\"5\""));
    require(written.EndsWith("/>\n"));
    checkWrittenFrom(written, reader);

    std::unique_ptr<SerializablePayload> again(SerializablePayload::createByName(name));
    require(again->deserialize(written));
    require(again->serialize(5) == newlinesAsParsed(written));
    return 0;
}
