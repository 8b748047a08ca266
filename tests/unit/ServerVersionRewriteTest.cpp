/*
 * Checks that ServerVersionRewrite::rewrittenType maps a message type to the type a server of the
 * given major.minor.revision expects.
 */
#include "driver/ServerVersionRewrite.h"

#include "connection/MessageTypes.h"

#include <gtest/gtest.h>

TEST(ServerVersionRewrite, Table)
{
    // Rows sit on both sides of each version edge shown: 3.7.9 against 3.8.0 for the ISO transfer,
    // 1.8.7 against 1.8.8 and 1.8.1 against 1.8.2 for the driver types, and control and bulk types
    // stay unchanged.
    struct Case {
        uint8_t type, major, minor, revision, expected;
    } cases[] = {
        {MSG_ISO_TRANSFER, 3, 8, 0, MSG_ISO_TRANSFER_2},  {MSG_ISO_TRANSFER, 4, 0, 0, MSG_ISO_TRANSFER_2},
        {MSG_ISO_TRANSFER, 10, 0, 0, MSG_ISO_TRANSFER_2}, {MSG_ISO_TRANSFER, 3, 7, 9, MSG_ISO_TRANSFER},
        {MSG_ISO_TRANSFER, 2, 9, 0, MSG_ISO_TRANSFER},    {MSG_DRIVER_51, 1, 8, 7, MSG_DRIVER_22},
        {MSG_DRIVER_51, 0, 0, 0, MSG_DRIVER_22},          {MSG_DRIVER_51, 1, 8, 8, MSG_DRIVER_51},
        {MSG_DRIVER_51, 1, 9, 0, MSG_DRIVER_51},          {MSG_DRIVER_51, 1, 7, 9, MSG_DRIVER_51},
        {MSG_DRIVER_50, 1, 8, 1, MSG_CLEAR_HALT},         {MSG_DRIVER_50, 0, 8, 0, MSG_CLEAR_HALT},
        {MSG_DRIVER_50, 1, 8, 2, MSG_DRIVER_50},          {MSG_DRIVER_50, 2, 0, 0, MSG_DRIVER_50},
        {MSG_CTRL_TRANSFER, 10, 0, 0, MSG_CTRL_TRANSFER}, {MSG_BULK_INT_TRANSFER, 0, 0, 0, MSG_BULK_INT_TRANSFER},
    };
    // The streamed type and version name the failing row, since EXPECT_EQ alone would print only
    // the two types.
    for (const Case& c : cases)
        EXPECT_EQ(ServerVersionRewrite::rewrittenType(c.type, c.major, c.minor, c.revision), c.expected)
            << int(c.type) << " to " << int(c.major) << "." << int(c.minor) << "." << int(c.revision);
}
