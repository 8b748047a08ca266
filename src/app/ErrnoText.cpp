/*
 * Formats an error number together with strerror's text, in the single form used for logging.
 */
#include "app/ErrnoText.h"

#include <cstring>

wxString ErrnoText::of(int err)
{
    return wxString::Format("error %lu (%s)", static_cast<unsigned long>(err), strerror(err));
}
