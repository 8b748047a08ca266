// Fuzz entry for the XML form of records. Byte 0 picks one of the ten record classes, the
// rest is the line the EVT command would hand it. A line that does not parse leaves the
// record as it was; one that does gives a record whose written line reads back to the same
// record (the writer leaves line breaks raw, and the parser turns CR into LF). The integer
// readers must read back what "%llu" printed.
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

    std::unique_ptr<SerializablePayload> again(SerializablePayload::createByName(name));
    require(again->deserialize(written));
    require(again->serialize(5) == newlinesAsParsed(written));
    return 0;
}
