// Utf8Text: the one decoder for text that enters from outside (server messages, the
// command channel, configuration values, XML attributes) and the cut that bounds a text
// before it is shown or logged. Pure functions; callable from any thread.
//
// Decoding is strict: every invalid sequence (one U+FFFD per maximal invalid subpart),
// every encoded surrogate and every code point above U+10FFFF becomes U+FFFD, so no text
// made here can make a later conversion back to UTF-8 fail or assert.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <string>

class Utf8Text {
public:
    // Longest text, in UTF-8 bytes, that is shown or logged from outside.
    static constexpr size_t kShownMaxBytes = 4096;
    // Appended to a text that was cut.
    static const char* const kCutMark;

    static wxString decode(const char* bytes, size_t size);
    // A NUL-terminated text; null gives an empty text.
    static wxString decode(const char* text);
    // The same text with surrogates and code points above U+10FFFF replaced (for text
    // that another decoder made, such as a configuration file's).
    static wxString clean(const wxString& text);

    // UTF-8 bytes of `text` (after `clean`, so the conversion cannot fail).
    static std::string bytesOf(const wxString& text);
    // UTF-8 bytes cut to at most `maxBytes`, never inside a character.
    static std::string cutBytes(const std::string& bytes, size_t maxBytes);
    // `text` when its UTF-8 form fits `maxBytes`; else its first `maxBytes` bytes (at a
    // character boundary) followed by kCutMark.
    static wxString cut(const wxString& text, size_t maxBytes = kShownMaxBytes);
    // decode() of at most the first `maxBytes` bytes (at a character boundary), followed
    // by kCutMark when there were more: a long text is never decoded whole.
    static wxString decodeCut(const char* bytes, size_t size, size_t maxBytes = kShownMaxBytes);
};
