/*
 * Scans INI text line by line, tracking the current [group] so that each name=value line becomes a
 * path such as /group/name. It then asks problemOf whether the value fits the form that path is
 * read with. problemOf matches the lowercased path against kKeys, either exactly or by a group
 * prefix, and runs the check its Form selects. When a problem is found it adds a note about
 * comments. countOr is used both by the Count check and by readers of those settings, so a value
 * flagged here is the same value the reader replaces with its fallback.
 */
#include "app/ConfigValueCheck.h"

#include "control/AddressForms.h"
#include "lookup/ManualLookupService.h"
#include "lookup/PeerGate.h"

#include <wx/tokenzr.h>

namespace {

// Each form selects one check in problemOf. Word values are checked only for a trailing comment,
// not for content.
enum class Form { Number, Count, ServerList, PortList, Word };

struct KnownKey {
    const char* path;  // lower case; a path ending in "/" stands for every key of that group
    Form form;
    long long fallback = 0;  // Count: what the client uses instead of an unusable value
};

// The keys the client reads whose value has a fixed form (booleans are numbers too).
const KnownKey kKeys[] = {
    {"/general/adminmode", Form::Number},
    {"/general/autofind", Form::Number},
    {"/general/bonjourlookuptimeout", Form::Number},
    {"/general/reverselookup", Form::Number},
    {"/general/sslreverselookup", Form::Number},
    {"/general/reverselookupport", Form::Number},
    {"/general/sslreverselookupport", Form::Number},
    {"/general/reversewaitinglimit", Form::Count, (long long)PeerGate::kDefaultLimits.total},
    {"/general/reversewaitingperaddress", Form::Count, (long long)PeerGate::kDefaultLimits.perAddress},
    {"/general/autorefreshlookupperiod", Form::Number},
    {"/general/optimizeiso", Form::Number},
    {"/general/qualifybyname", Form::Number},
    {"/general/qualifybyinterface", Form::Number},
    {"/general/qualifynicknamebyserial", Form::Number},
    {"/general/autousedelaysec", Form::Number},
    {"/general/retryautousedelaysec", Form::Number},
    {"/general/keepautouse", Form::Number},
    {"/transport/compressionlimit", Form::Number},
    {"/transport/pinginterval", Form::Number},
    {"/transport/pingtimeout", Form::Number},
    {"/autoshare/", Form::Number},
    {"/settings/manualhubs", Form::ServerList},
    {"/general/sslport", Form::PortList},
    {"/general/sslcafile", Form::Word},
    {"/general/sslclientcert", Form::Word},
    {"/general/language", Form::Word},
};

// The value is trimmed before parsing, so blanks around the number are accepted.
bool isWholeNumber(const wxString& value)
{
    long long n = 0;
    return AddressForms::wholeNumber(AddressForms::trimmed(value), n);
}

// A blank followed by ';' or '#': a comment the INI reader keeps as part of the value.
bool holdsTrailingComment(const wxString& value)
{
    // The scan starts at 1 because a marker needs a blank before it: "a ;b" is flagged, "a;b" is
    // not, and a marker at index 0 is never flagged.
    for (size_t i = 1; i < value.length(); ++i)
        if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t'))
            return true;
    return false;
}

}  // namespace

long long ConfigValueCheck::countOr(const wxString& value, long long fallback)
{
    long long n = 0;
    // Zero, negatives and non-numbers all yield fallback; for example "0" gives fallback and "3"
    // gives 3.
    return AddressForms::wholeNumber(AddressForms::trimmed(value), n) && n >= 1 ? n : fallback;
}

wxString ConfigValueCheck::problemOf(const wxString& key, const wxString& value)
{
    const wxString lower = key.Lower();
    const KnownKey* known = nullptr;
    for (const KnownKey& k : kKeys) {
        const wxString path(k.path);
        // A group entry such as "/autoshare/" matches "/autoshare/x" but not "/autoshare/" itself,
        // since at least one character must follow the slash. Only the key is lowered, so table
        // paths must be written in lower case.
        if (path.EndsWith("/") ? (lower.StartsWith(path) && lower.length() > path.length()) : lower == path) {
            known = &k;
            break;
        }
    }
    // Keys without a fixed form are never reported.
    if (!known)
        return "";
    wxString problem;
    switch (known->form) {
    case Form::Number:
        if (!isWholeNumber(value))
            problem = "is not a whole number";
        break;
    case Form::Count:
        // A fallback of 0 makes 0 the sign of an unusable value, because a usable count is at
        // least 1. The message names the default the client uses instead.
        if (countOr(value, 0) == 0)
            problem = wxString::Format("is not a whole number of 1 or more (%lld is used)", known->fallback);
        break;
    case Form::ServerList:
        // Empty pieces are kept and then skipped, so "a:1,,b:2" passes. Only the first bad entry
        // is reported.
        for (const wxString& entry : wxStringTokenize(value, ",", wxTOKEN_RET_EMPTY_ALL)) {
            wxString host;
            long port = 0;
            // Empty pieces and Waypost addresses are skipped on purpose.
            if (entry.empty() || AddressForms::isWaypostAddress(entry) ||
                ManualLookupService::parseEntry(entry, host, port) == ManualLookupService::EntryResult::Ok)
                continue;
            problem = wxString::Format("has the entry \"%s\", which is not host:port with a port 1-65535", entry);
            break;
        }
        break;
    case Form::PortList:
        for (const wxString& entry : wxStringTokenize(value, ",", wxTOKEN_RET_EMPTY_ALL)) {
            long port = 0;
            // Each piece must parse fully as base 10 and lie within 1 to 65535. "0", "70000" and
            // "80x" are all reported.
            if (entry.empty() || (entry.ToLong(&port, 10) && port >= 1 && port <= 65535))
                continue;
            problem = wxString::Format("has the entry \"%s\", which is not a port number", entry);
            break;
        }
        break;
    case Form::Word:
        if (holdsTrailingComment(value))
            problem = "ends in text that looks like a comment, which is taken as part of the value";
        break;
    }
    // The comment note is added only to an existing problem. For non-Word forms it is added only
    // if ';' or '#' appears anywhere in the value. A Word problem always comes from a comment, so
    // that note is added unconditionally.
    if (!problem.empty() && known->form != Form::Word && (value.Contains(";") || value.Contains("#")))
        problem << " (a comment is part of the value; comments go on lines of their own)";
    else if (!problem.empty() && known->form == Form::Word)
        problem << " (comments go on lines of their own)";
    return problem;
}

std::vector<ConfigValueCheck::Finding> ConfigValueCheck::check(const wxString& text)
{
    std::vector<Finding> findings;
    wxString group;
    // Empty lines are kept as tokens so that n + 1 stays the real line number. A "\r" left by CRLF
    // endings is removed next.
    const wxArrayString lines = wxStringTokenize(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    for (size_t n = 0; n < lines.size(); ++n) {
        wxString line = lines[n];
        if (line.EndsWith("\r"))
            line.RemoveLast();
        wxString body = line;
        body.Trim(false);
        // The body is trimmed on the left only. Blank lines and lines starting with ';' or '#' are
        // skipped.
        if (body.empty() || body[0] == ';' || body[0] == '#')
            continue;
        if (body[0] == '[') {
            // The group is the text between '[' and the first ']', so "[General]" gives "General".
            // Keys before any group get a path starting "//", which no table entry matches.
            group = body.Mid(1).BeforeFirst(']');
            continue;
        }
        // Only the first '=' splits the line, so the value may itself contain '='.
        const int eq = body.Find('=');
        if (eq == wxNOT_FOUND)
            continue;
        wxString name = body.Left(size_t(eq));
        name.Trim(true);
        wxString value = body.Mid(size_t(eq) + 1);
        value.Trim(false);
        // One pair of enclosing quotes is removed before the check, so "\"5\"" is checked as 5.
        if (value.length() >= 2 && value.StartsWith("\"") && value.EndsWith("\""))
            value = value.Mid(1, value.length() - 2);
        // The path keeps the case as written, for the finding; problemOf lowercases it only for
        // matching.
        const wxString key = "/" + group + "/" + name;
        const wxString problem = problemOf(key, value);
        if (problem.empty())
            continue;
        Finding f;
        f.line = int(n + 1);
        f.key = key;
        f.lineText = line.Strip(wxString::both);
        f.problem = problem;
        findings.push_back(f);
    }
    return findings;
}
