/*
 * Registers the request record and copies its bytes.
 */
#include "records/EncryptedRequest.h"

wxIMPLEMENT_DYNAMIC_CLASS(EncryptedRequest, wxObject);

void EncryptedRequest::setData(const void* bytes, int32_t count)
{
    // A zero or negative count stores nothing, and length becomes 0.
    data.assign(bytes, count > 0 ? static_cast<size_t>(count) : 0);
    length = static_cast<int32_t>(data.size());
}
