/*
 * Checks the table that gives each key of connection and address a small id from 4 to 254. The
 * first key takes the lowest free id, the same key always gets its id back, and a full table
 * answers 0 for a new key. Releasing a connection frees only that connection's ids. A lookup still
 * finds an existing key lying beyond a freed slot instead of taking the free one a second time.
 */
#include "driver/AddressTable.h"

#include <gtest/gtest.h>

TEST(AddressTable, FirstDeviceGetsFourAndKeepsIt)
{
    AddressTable t;
    EXPECT_EQ(t.compressAddress(1, 10), 4);
    EXPECT_EQ(t.compressAddress(1, 10), 4);
    EXPECT_EQ(t.compressAddress(2, 10), 5); // same address, other connection
    EXPECT_EQ(t.findId(2, 10), 5);
    EXPECT_EQ(t.findId(3, 10), 0);
    EXPECT_EQ(t.keyOf(5), AddressTable::deviceKey(2, 10));
    EXPECT_EQ(t.compressAddress(0, 0), 0); // key 0 is no device
}

TEST(AddressTable, EverySlotMapsBackAndAFullTableGivesZero)
{
    AddressTable t;
    // 251 addresses fill every id from 4 to 254.
    for (uint32_t a = 0; a < 251; ++a)
        ASSERT_EQ(t.compressAddress(1, a), 4 + a);
    for (uint32_t id = 4; id <= 254; ++id) {
        EXPECT_EQ(AddressTable::connectionOf(t.keyOf(id)), 1);
        EXPECT_EQ(AddressTable::addressOf(t.keyOf(id)), id - 4);
    }
    EXPECT_EQ(t.compressAddress(2, 1), 0);
    EXPECT_EQ(t.compressAddress(1, 250), 254); // existing devices still find theirs
    for (uint32_t id : {0u, 1u, 2u, 3u, 255u, 1000u})
        EXPECT_EQ(t.keyOf(id), 0u) << id;
}

TEST(AddressTable, ReleaseFreesExactlyThatConnection)
{
    AddressTable t;
    for (uint32_t a = 0; a < 251; ++a)
        t.compressAddress(a % 2 ? 2 : 3, a); // connection 3 takes ids 4, 6, ...; 2 takes 5, 7, ...
    EXPECT_EQ(t.releaseConnection(2), 125u);
    EXPECT_EQ(t.usedCount(), 126u);
    for (uint32_t id = 4; id <= 254; ++id)
        EXPECT_EQ(t.keyOf(id) == 0, id % 2 == 1) << id;
    EXPECT_EQ(t.compressAddress(7, 1), 5); // lowest freed slot
    EXPECT_EQ(t.releaseConnection(9), 0u);
    // An address of all ones never leaks into the connection id.
    AddressTable u;
    u.compressAddress(1, 0xFFFFFFFF);
    EXPECT_EQ(u.releaseConnection(0), 0u);
    EXPECT_EQ(u.releaseConnection(1), 1u);
}

TEST(AddressTable, ExistingKeyIsFoundBeyondAFreeSlot)
{
    AddressTable t;
    for (uint32_t a = 0; a < 197; ++a)
        t.compressAddress(1, a); // ids 4..200
    t.releaseConnection(1);
    for (uint32_t a = 0; a < 196; ++a)
        t.compressAddress(2, a); // ids 4..199
    // Ids 4 to 199 are taken, so the new key lands on 200; once they free, its lookup must still
    // find 200, not slot 4.
    EXPECT_EQ(t.compressAddress(3, 5), 200);
    t.releaseConnection(2);      // slot 5 and the others free again
    EXPECT_EQ(t.compressAddress(3, 5), 200);
}
