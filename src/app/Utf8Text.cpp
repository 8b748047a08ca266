/*
 * Decodes UTF-8 by hand into a wide string, turning each invalid subpart into U+FFFD, and bounds
 * texts by their UTF-8 byte size. bytesOf runs clean before utf8_str, so no surrogate reaches the
 * conversion. cutBytes and decodeCut take their cut point from utf8CutPoint. cut converts to bytes
 * only when the character count alone cannot show that the text fits.
 */
#include "app/Utf8Text.h"

#include "app/Utf8Cut.h"

#include <cstdint>
#include <cstring>

const char* const Utf8Text::kCutMark = " [...cut]";

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

bool isScalar(uint32_t cp)
{
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

}  // namespace

wxString Utf8Text::decode(const char* text)
{
    return text ? decode(text, strlen(text)) : wxString();
}

wxString Utf8Text::decode(const char* bytes, size_t size)
{
    static_assert(sizeof(wchar_t) == 4, "wide characters hold any code point");
    const auto* s = reinterpret_cast<const uint8_t*>(bytes);
    std::wstring out;
    out.reserve(size);
    size_t i = 0;
    while (i < size) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            out.push_back(wchar_t(b));
            ++i;
            continue;
        }
        // Lead byte: how many continuation bytes follow and the range the first of them
        // must lie in (this excludes overlong forms, surrogates and values past U+10FFFF).
        size_t need = 0;
        // low and high bound only the first continuation byte and are reset to 80..BF after it.
        // Take E0 80 80: E0 sets low to A0, so 80 is refused, got stays 0 and E0 gives one U+FFFD.
        // Each 80 then falls to the else branch, giving three replacements in all.
        uint8_t low = 0x80, high = 0xBF;
        uint32_t cp = 0;
        // C0 and C1 are left to the else branch because they could only start overlong two-byte
        // forms.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                low = 0xA0;
            else if (b == 0xED)
                high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                low = 0x90;
            else if (b == 0xF4)
                high = 0x8F;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t got = 0;
        while (got < need && j < size && s[j] >= low && s[j] <= high) {
            cp = (cp << 6) | (s[j] & 0x3F);
            ++j;
            ++got;
            low = 0x80;
            high = 0xBF;
        }
        // A sequence cut short, such as E2 82 at the end of the input, has got 1 against need 2.
        // It yields one U+FFFD, and i = j skips both bytes.
        out.push_back(got == need ? wchar_t(cp) : kReplacement);
        i = j;
    }
    return wxString(out);
}

wxString Utf8Text::clean(const wxString& text)
{
    // When every character is a scalar, the text is returned unchanged and no copy is made. The
    // rebuild starts only at the first bad character.
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        if (isScalar(uint32_t((*it).GetValue())))
            continue;
        wxString out;
        out.reserve(text.length());
        for (wxUniChar c : text)
            out += isScalar(uint32_t(c.GetValue())) ? c : wxUniChar(kReplacement);
        return out;
    }
    return text;
}

std::string Utf8Text::bytesOf(const wxString& text)
{
    const wxString safe = clean(text);
    const wxScopedCharBuffer b = safe.utf8_str();
    return std::string(b.data() ? b.data() : "", b.length());
}

std::string Utf8Text::cutBytes(const std::string& bytes, size_t maxBytes)
{
    return bytes.substr(0, utf8CutPoint(bytes.data(), bytes.size(), maxBytes));
}

wxString Utf8Text::decodeCut(const char* bytes, size_t size, size_t maxBytes)
{
    const size_t n = utf8CutPoint(bytes, size, maxBytes);
    wxString text = decode(bytes, n);
    // n < size only when utf8CutPoint dropped bytes. A text that fits gets no mark.
    if (n < size)
        text += kCutMark;
    return text;
}

wxString Utf8Text::cut(const wxString& text, size_t maxBytes)
{
    // Four bytes per character at most: a shorter text always fits, without converting.
    if (text.length() <= maxBytes / 4)
        return text;
    const std::string bytes = bytesOf(text);
    if (bytes.size() <= maxBytes)
        return text;
    const std::string head = cutBytes(bytes, maxBytes);
    // head is a prefix of valid UTF-8 from bytesOf, cut at a boundary. kCutMark is added after the
    // cut, so the result can exceed maxBytes by the mark's length.
    return wxString::FromUTF8(head.data(), head.size()) + kCutMark;
}
