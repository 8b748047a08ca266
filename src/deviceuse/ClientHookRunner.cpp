#include "deviceuse/ClientHookRunner.h"

void ClientHookRunner::execute(const wxString&, const wxString&)
{
}
