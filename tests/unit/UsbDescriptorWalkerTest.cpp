/*
 * Tests UsbDescriptorWalker against descriptor blocks built byte by byte: an 18-byte device
 * descriptor followed by configurations, each holding its interfaces and endpoints. endpointType
 * looks up a configuration value and endpoint address, giving -1 for anything absent or outside
 * the stated lengths. hasUasInterface and rewriteUasToBulkOnly look at the interface protocol
 * bytes.
 */
#include "driver/UsbDescriptorWalker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> endpoint(uint8_t address, uint8_t attributes) { return {7, 5, address, attributes, 0, 2, 0}; }
std::vector<uint8_t> interface(uint8_t cls, uint8_t sub, uint8_t protocol) { return {9, 4, 0, 0, 2, cls, sub, protocol, 0}; }

std::vector<uint8_t> configuration(uint8_t value, std::vector<std::vector<uint8_t>> parts)
{
    // wTotalLength (bytes 2 and 3, little-endian) is patched after the parts are appended, so it
    // covers exactly the header and its parts, e.g. 9 + 9 + 7 = 25.
    std::vector<uint8_t> c = {9, 2, 0, 0, 1, value, 0, 0x80, 50};
    for (auto& p : parts)
        c.insert(c.end(), p.begin(), p.end());
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

std::vector<uint8_t> block(std::vector<std::vector<uint8_t>> configs)
{
    // Only bLength and bDescriptorType of the device descriptor are set; the other 16 bytes stay
    // zero.
    std::vector<uint8_t> b(18, 0);
    b[0] = 18;
    b[1] = 1;
    for (auto& c : configs)
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

} // namespace

TEST(UsbDescriptorWalker, EndpointTypesOfTheCurrentConfiguration)
{
    auto b = block({configuration(1, {interface(0xFF, 0, 0), endpoint(0x81, 2), endpoint(0x02, 2), endpoint(0x83, 3),
                                      endpoint(0x84, 1), endpoint(0x05, 0)}),
                    configuration(2, {interface(0xFF, 0, 0), endpoint(0x81, 1)})});
    // In configuration 1 the attribute bytes 2, 3, 1 and 0 are expected to give 3, 1, 0 and 1. An
    // address absent from the chosen configuration, or a configuration value not present, gives
    // -1.
    struct Case {
        int config;
        uint8_t address;
        int type;
    } cases[] = {{1, 0x81, 3}, {1, 0x02, 3}, {1, 0x83, 1}, {1, 0x84, 0}, {1, 0x05, 1},
                 {1, 0x06, -1}, {2, 0x81, 0}, {2, 0x02, -1}, {3, 0x81, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(UsbDescriptorWalker::endpointType(b.data(), b.size(), c.config, c.address), c.type)
            << "config " << c.config << " ep " << int(c.address);
}

TEST(UsbDescriptorWalker, WalksStayInsideTheirBounds)
{
    auto cfg = configuration(1, {interface(8, 6, 0x50), endpoint(0x81, 2)});
    auto b = block({cfg});
    // wTotalLength that stops before the endpoint hides it.
    auto cut = b;
    // The low byte becomes 18, which covers only the configuration and interface headers, so the
    // endpoint at offset 18 of the 25-byte configuration falls outside it.
    cut[18 + 2] = 9 + 9;
    EXPECT_EQ(UsbDescriptorWalker::endpointType(cut.data(), cut.size(), 1, 0x81), -1);
    // A block cut in the middle of the endpoint descriptor.
    EXPECT_EQ(UsbDescriptorWalker::endpointType(b.data(), b.size() - 3, 1, 0x81), -1);
    // bLength 0 and wTotalLength 0 end the walk.
    auto zeroLen = b;
    zeroLen[18 + 9] = 0;
    EXPECT_EQ(UsbDescriptorWalker::endpointType(zeroLen.data(), zeroLen.size(), 1, 0x81), -1);
    // The empty configuration 2 comes first, so -1 for configuration 1 shows that a zero
    // wTotalLength stops the whole walk rather than skipping to the next configuration.
    auto zeroTotal = block({configuration(2, {}), cfg});
    zeroTotal[18 + 2] = 0;
    zeroTotal[18 + 3] = 0;
    EXPECT_EQ(UsbDescriptorWalker::endpointType(zeroTotal.data(), zeroTotal.size(), 1, 0x81), -1);
    // A huge wTotalLength is clipped to the block.
    auto huge = b;
    huge[18 + 2] = 0xFF;
    huge[18 + 3] = 0xFF;
    EXPECT_EQ(UsbDescriptorWalker::endpointType(huge.data(), huge.size(), 1, 0x81), 3);
    EXPECT_EQ(UsbDescriptorWalker::endpointType(b.data(), 10, 1, 0x81), -1);
    EXPECT_EQ(UsbDescriptorWalker::endpointType(nullptr, 0, 1, 0x81), -1);
}

TEST(UsbDescriptorWalker, UasInterface)
{
    auto uas = block({configuration(1, {interface(8, 6, 0x50), endpoint(0x81, 2), interface(8, 6, 0x62)})});
    auto bot = block({configuration(1, {interface(8, 6, 0x50), endpoint(0x81, 2)})});
    EXPECT_TRUE(UsbDescriptorWalker::hasUasInterface(uas.data(), uas.size()));
    EXPECT_FALSE(UsbDescriptorWalker::hasUasInterface(bot.data(), bot.size()));

    auto answer = configuration(1, {interface(8, 6, 0x50), endpoint(0x81, 2), interface(8, 6, 0x62), endpoint(0x82, 2)});
    EXPECT_EQ(UsbDescriptorWalker::rewriteUasToBulkOnly(answer.data(), answer.size()), 1);
    // Offset 32 is byte 7 of the second interface descriptor, its protocol field, which the
    // rewrite changes from 0x62 to 0x50; a second pass finds nothing left to change and returns 0.
    EXPECT_EQ(answer[9 + 9 + 7 + 7], 0x50);
    EXPECT_EQ(UsbDescriptorWalker::rewriteUasToBulkOnly(answer.data(), answer.size()), 0);
    // An interface cut short by the data's end is left alone.
    auto shortAnswer = configuration(1, {interface(8, 6, 0x62)});
    EXPECT_EQ(UsbDescriptorWalker::rewriteUasToBulkOnly(shortAnswer.data(), shortAnswer.size() - 2), 0);
}
