// Resources: the texts compiled into the program and the translation of user-visible
// texts. Owns two process-wide strings: the language table (loaded from the embedded
// "language.txt" during static initialisation, never changed afterwards) and the current
// language code (set once at start-up on the main thread, before any worker thread
// exists). After that both are only read, so any thread may call translate() without a
// lock. setCurrentLanguage() is not safe to call while other threads translate.
#pragma once

#include <wx/string.h>

class Resources {
public:
    // The content of an embedded resource: "language.txt" decoded from UTF-8; any name
    // not in the resource set gives the empty string.
    static wxString getResource(const wxString& name);

    // The language table, as loaded from "language.txt".
    static const wxString& languageTable();

    static void setCurrentLanguage(const wxString& code);
    static wxString currentLanguage();
};

// The text of `key` in the current language, searching from the current language's
// code to the end of the table (so a key missing from one section falls through to a
// later one); backslash-n pairs become line breaks. A key that is not found comes back
// unchanged. The result may hold printf placeholders: pass it as a format only when the
// key is the program's own, never when it came from outside.
wxString translate(const wxString& key);
