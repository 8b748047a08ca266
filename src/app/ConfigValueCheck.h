// ConfigValueCheck: finds values in a configuration text that the client cannot use for
// a key it reads (a number with text after it, a count below 1, a server entry that is
// not host:port, a comment written after a value), so a start can say why a setting has
// no effect. Pure: text in, findings out; any thread.
#pragma once

#include <wx/string.h>

#include <vector>

class ConfigValueCheck {
public:
    struct Finding {
        int line = 0;        // 1-based
        wxString key;        // the key's path as written ("/Transport/PingInterval")
        wxString lineText;   // the line without blanks at its ends
        wxString problem;    // what is wrong with the value
    };

    // Every value of a known key in `text` (INI form) that the client cannot use, in
    // line order.
    static std::vector<Finding> check(const wxString& text);

    // What is wrong with `value` for `key` (a path, any case), "" when it can be used or
    // the key is not one the client reads with a fixed form.
    static wxString problemOf(const wxString& key, const wxString& value);

    // A count setting's value: `value` when it is a whole number of 1 or more, else
    // `fallback` (the default; problemOf names such a value).
    static long long countOr(const wxString& value, long long fallback);
};
