/*
 * Keeps the byte total and its bound under one mutex; add compares within the same lock, so its
 * answer includes its own bytes.
 */
#include "driver/BacklogLedger.h"

#include <algorithm>

void BacklogLedger::setLimit(size_t limit)
{
    std::lock_guard<std::mutex> lock(mutex);
    limitBytes = limit;
}

size_t BacklogLedger::limit() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return limitBytes;
}

bool BacklogLedger::add(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    totalBytes += bytes;
    return past(totalBytes, limitBytes);
}

void BacklogLedger::remove(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Clamps at zero: removing more than is counted leaves 0 rather than wrapping.
    totalBytes -= std::min(bytes, totalBytes);
}

size_t BacklogLedger::total() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return totalBytes;
}

bool BacklogLedger::pastBound() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return past(totalBytes, limitBytes);
}

size_t BacklogLedger::largest(const std::vector<size_t>& held)
{
    // Ties go to the lowest index, as max_element picks the first.
    return size_t(std::max_element(held.begin(), held.end()) - held.begin());
}
