/*
 * Parses a record line with tinyxml2 and converts the root element's attributes with two
 * hand-written decimal readers. unsignedToInteger gives 0 past 64 bits, while plainToInteger
 * wraps. Every numeric getter goes through text(), so it sees the same lookup as a text field.
 */
#include "records/RecordXmlReader.h"

#include "app/Utf8Text.h"

namespace {
bool isSpace(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(wxUniChar c)
{
    return c >= '0' && c <= '9';
}

// Skips white space and one sign; returns whether the sign was a minus.
bool skipToDigits(wxString::const_iterator& it, wxString::const_iterator end)
{
    while (it != end && isSpace(*it))
        ++it;
    bool negative = false;
    if (it != end && (*it == '+' || *it == '-')) {
        negative = *it == '-';
        ++it;
    }
    return negative;
}
}

RecordXmlReader::RecordXmlReader()
    : m_doc(true, tinyxml2::PRESERVE_WHITESPACE)
{
}

bool RecordXmlReader::parse(const wxString& xml)
{
    // The root is cleared first, so a failed parse leaves no root from an earlier document, and
    // every getter then sees null.
    m_root = nullptr;
    const wxScopedCharBuffer utf8 = xml.utf8_str();
    if (!utf8.data())
        return false;
    if (m_doc.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return false;
    m_root = m_doc.RootElement();
    return m_root != nullptr;
}

wxString RecordXmlReader::elementName() const
{
    return m_root ? Utf8Text::decode(m_root->Name()) : wxString();
}

wxString RecordXmlReader::text(const char* name) const
{
    const char* value = m_root ? m_root->Attribute(name) : nullptr;
    return Utf8Text::decode(value);
}

uint32_t RecordXmlReader::u32(const char* name) const
{
    return static_cast<uint32_t>(unsignedToInteger(text(name)));
}

uint64_t RecordXmlReader::unsignedToInteger(const wxString& value)
{
    auto it = value.begin();
    const bool negative = skipToDigits(it, value.end());
    uint64_t result = 0;
    bool any = false;
    for (; it != value.end() && isDigit(*it); ++it) {
        const uint64_t digit = static_cast<uint64_t>((*it).GetValue() - '0');
        // Checks before multiplying: with result 1844674407370955161, digit 6 fails (the limit is
        // 1844674407370955160) and gives 0, while digit 5 passes and yields 2^64-1.
        if (result > (UINT64_MAX - digit) / 10)
            return 0;
        result = result * 10 + digit;
        any = true;
    }
    if (!any)
        return 0;
    // "-5" gives 2^64-5, which u32 then cuts to 4294967291.
    return negative ? 0 - result : result;
}

uint64_t RecordXmlReader::plainToInteger(const wxString& value)
{
    auto it = value.begin();
    const bool negative = skipToDigits(it, value.end());
    uint64_t result = 0;
    for (; it != value.end() && isDigit(*it); ++it)
        result = result * 10 + static_cast<uint64_t>((*it).GetValue() - '0');
    // Through i32, "-1" gives -1, since the low 32 bits of 2^64-1 are all ones.
    return negative ? 0 - result : result;
}
