#include "resources/Resources.h"

#include <cstddef>

// Defined in the source generated from language.txt at build time.
extern const unsigned char zkclLanguageTxt[];
extern const std::size_t zkclLanguageTxtSize;

namespace {

// Function-local statics: safe to reach from other translation units' static
// initialisers, and their first use is thread-safe.
wxString& currentCode()
{
    static wxString code;
    return code;
}

// Loads the table before main so that no worker thread is ever the first to touch it.
const bool tableLoaded = !Resources::languageTable().empty();

} // namespace

wxString Resources::getResource(const wxString& name)
{
    if (name == "language.txt")
        return wxString::FromUTF8(reinterpret_cast<const char*>(zkclLanguageTxt), zkclLanguageTxtSize);
    return wxString();
}

const wxString& Resources::languageTable()
{
    static const wxString table = getResource("language.txt");
    return table;
}

void Resources::setCurrentLanguage(const wxString& code)
{
    currentCode() = code;
}

wxString Resources::currentLanguage()
{
    return currentCode();
}

wxString translate(const wxString& key)
{
    const wxString& table = Resources::languageTable();

    // An empty code is found at 0, so before start-up sets one the first section answers.
    const size_t section = table.find(currentCode());
    if (section == wxString::npos)
        return key;

    // The tab after the key keeps a key from matching a longer one that starts with it.
    const size_t entry = table.find(wxString("\n") + key + "\t", section);
    if (entry == wxString::npos)
        return key;

    const size_t equals = table.find('=', entry);
    if (equals == wxString::npos)
        return key;
    const size_t end = table.find('\n', equals);
    if (end == wxString::npos)
        return key;

    wxString text = table.substr(equals + 1, end - equals - 1);
    text.Replace("\\n", "\n");
    return text;
}
