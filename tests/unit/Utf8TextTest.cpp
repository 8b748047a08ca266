// Strict decoding of outside text and the cut before showing or logging it.
#include "app/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The code points of a text, as "U+XXXX" words, so a failing row shows what came out.
std::string codePoints(const wxString& text)
{
    std::string out;
    for (wxUniChar c : text) {
        char word[16];
        // Each wxUniChar is printed as its code point in at least four hex digits, with a space
        // before all but the first.
        snprintf(word, sizeof word, "%sU+%04X", out.empty() ? "" : " ", unsigned(c.GetValue()));
        out += word;
    }
    return out;
}

}  // namespace

TEST(Utf8Text, DecodesStrictlyAndReplacesEveryBadSequence)
{
    const struct {
        const char* name;
        std::string bytes;
        const char* expected;
    } rows[] = {
        {"ascii", "ab", "U+0061 U+0062"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "U+00E9 U+20AC U+1F600"},
        {"largest code point", "\xF4\x8F\xBF\xBF", "U+10FFFF"},
        {"above U+10FFFF: one replacement per byte", "x\xF4\x90\x80\x80y",
         "U+0078 U+FFFD U+FFFD U+FFFD U+FFFD U+0079"},
        {"lead byte past F4", "\xF5\x80", "U+FFFD U+FFFD"},
        {"encoded surrogate", "\xED\xA0\x80", "U+FFFD U+FFFD U+FFFD"},
        {"overlong NUL", "\xC0\x80", "U+FFFD U+FFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", "U+FFFD U+FFFD U+FFFD"},
        {"lone continuation byte", "a\x80" "b", "U+0061 U+FFFD U+0062"},
        {"truncated sequence at the end", "a\xE2\x82", "U+0061 U+FFFD"},
        {"truncated sequence before ascii", "\xF0\x9F\x98z", "U+FFFD U+007A"},
        {"0xFF", "\xFF", "U+FFFD"},
        {"empty", "", ""},
    };
    // A byte that cannot start or continue a valid sequence becomes its own U+FFFD, so F4 90 80
    // 80, which lies above U+10FFFF, gives four. A valid lead cut short, such as E2 82 at the end,
    // gives a single one for the whole prefix.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(codePoints(Utf8Text::decode(r.bytes.data(), r.bytes.size())), r.expected);
    }
    // The one-argument form accepts nullptr and gives empty text.
    EXPECT_EQ(Utf8Text::decode(nullptr), "");
}

TEST(Utf8Text, DecodedTextAlwaysConvertsBackToUtf8)
{
    // F4 90 80 80 (above U+10FFFF) and ED B0 80 (an encoded surrogate) decode to 4 and 3
    // replacements. Each replacement is written back as EF BF BD.
    const std::string bad = "x\xF4\x90\x80\x80y\xED\xB0\x80";
    const wxString text = Utf8Text::decode(bad.data(), bad.size());
    const wxScopedCharBuffer utf8 = text.utf8_str();
    ASSERT_NE(utf8.data(), nullptr);
    EXPECT_EQ(std::string(utf8.data(), utf8.length()),
              "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Text, CleanReplacesWhatAnotherDecoderLetThrough)
{
    wxString text = "a";
    // 0x110000 and 0xD800 cannot be encoded in UTF-8 and are replaced; 0x10FFFF is the largest
    // valid code point and is kept.
    text += wxUniChar(0x110000);
    text += wxUniChar(0xD800);
    text += wxUniChar(0x10FFFF);
    EXPECT_EQ(codePoints(Utf8Text::clean(text)), "U+0061 U+FFFD U+FFFD U+10FFFF");
    EXPECT_EQ(Utf8Text::clean("plain"), "plain");
}

TEST(Utf8Text, CutStopsAtACharacterBoundaryAndIsMarked)
{
    const wxString euro = wxString::FromUTF8("\xE2\x82\xAC");  // three bytes
    const struct {
        const char* name;
        wxString text;
        size_t maxBytes;
        wxString expected;
    } rows[] = {
        {"fits exactly", wxString('a', 8), 8, wxString('a', 8)},
        {"one byte over", wxString('a', 9), 8, wxString('a', 8) + Utf8Text::kCutMark},
        {"inside a character", "a" + euro + euro, 5, "a" + euro + Utf8Text::kCutMark},
        {"first character too long", euro, 2, wxString(Utf8Text::kCutMark)},
    };
    // a plus two euros is 7 bytes. With 5 allowed, the second euro would end at byte 7, so the
    // text stops after byte 4 and gets the mark. The mark itself is not counted against maxBytes.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Utf8Text::cut(r.text, r.maxBytes), r.expected);
    }
    // The default bound: a megabyte of text is shown as 4 KiB and the mark.
    const wxString big(wxUniChar(0xE9), 1 << 20);
    const wxString shown = Utf8Text::cut(big);
    EXPECT_EQ(Utf8Text::bytesOf(shown).size(), Utf8Text::kShownMaxBytes + strlen(Utf8Text::kCutMark));
    EXPECT_TRUE(shown.EndsWith(Utf8Text::kCutMark));
}

TEST(Utf8Text, DecodeCutDecodesOnlyWhatIsShown)
{
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        const char* name;
        std::string bytes;
        size_t maxBytes;
        wxString expected;
    } rows[] = {
        {"fits", "abc", 3, "abc"},
        {"cut before a character", "a" + euro, 3, wxString("a") + Utf8Text::kCutMark},
        {"invalid bytes past the cut are never read", "ab\xFF\xFF", 2, wxString("ab") + Utf8Text::kCutMark},
        // Continuation bytes only: no character boundary within reach, cut where asked.
        {"no boundary", std::string(8, '\x80'), 5, wxString(wxUniChar(0xFFFD), 5) + Utf8Text::kCutMark},
    };
    // With 3 bytes allowed, a plus euro stops after a because the euro would end at byte 4. Bytes
    // that are all continuation bytes have no boundary, so they are cut at 5 as asked and each of
    // the 5 decodes to U+FFFD.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Utf8Text::decodeCut(r.bytes.data(), r.bytes.size(), r.maxBytes), r.expected);
    }
}
