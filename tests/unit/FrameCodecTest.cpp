// The frame codec: round trips at the sizes that matter, every refusal, and frames
// checked against the lz4 tool as an independent LZ4 implementation.
#include "connection/FrameCodec.h"
#include "connection/MessageTypes.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Text repeats a 17-byte phrase, which LZ4 shrinks; Random takes bytes from mt19937, which do not
// shrink.
enum class Fill { Text, Random };

// Builds a bulk-transfer message of exactly total bytes, header included, so total must be at
// least MESSAGE_HEADER_SIZE; a given seed always yields the same payload.
MessagePtr makeMessage(uint32_t total, Fill fill, uint32_t seed = 1)
{
    MessagePtr m(MessageHeader::allocate(MSG_BULK_INT_TRANSFER, total - MESSAGE_HEADER_SIZE));
    // The request id and address are fixed so that a round trip also compares known header bytes.
    MessageHeader::setRequestId(m.get(), 0x1122334455667788ull);
    MessageHeader::setAddress(m.get(), 42);
    uint8_t* p = MessageHeader::payload(m.get());
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < total - MESSAGE_HEADER_SIZE; ++i)
        p[i] = fill == Fill::Random ? uint8_t(rng()) : uint8_t("usb over network "[i % 17]);
    return m;
}

struct Encoded {
    FramePrefix prefix;
    std::vector<uint8_t> body;
};

// Encodes into one buffer, then splits it into the parsed prefix and the body behind it; 384 is
// the compression limit these tests use unless they pass another.
Encoded encode(const uint8_t* m, uint32_t limit = 384)
{
    WorkBuffer frame;
    uint32_t frameSize = 0;
    uint64_t total = 0;
    EXPECT_EQ(FrameCodec::encode(m, limit, frame, frameSize, total), FrameCodec::EncodeStatus::Ok);
    Encoded e;
    e.prefix = FrameCodec::parsePrefix(frame.data());
    e.body.assign(frame.data() + FRAME_PREFIX_SIZE, frame.data() + frameSize);
    // The body size worked out from the prefix must equal the bytes that encode actually wrote
    // after the prefix.
    EXPECT_EQ(e.body.size(), FrameCodec::bodySize(e.prefix));
    return e;
}

// The decoded message goes into out whatever the status, so a test can check that a refused frame
// left no message; lz4Result, when given, receives the codec's LZ4 result.
FrameCodec::DecodeStatus decode(const FramePrefix& prefix, const std::vector<uint8_t>& body, MessagePtr& out,
                                int* lz4Result = nullptr)
{
    uint8_t* m = nullptr;
    int r = 0;
    auto status = FrameCodec::decode(prefix, body.data(), uint32_t(body.size()), m, r);
    out.reset(m);
    if (lz4Result)
        *lz4Result = r;
    return status;
}

struct RoundTrip {
    const char* name;
    uint32_t total;
    Fill fill;
    bool compressed;
};

class FrameRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(FrameRoundTrip, DecodesToTheSameBytes)
{
    const RoundTrip& c = GetParam();
    MessagePtr m = makeMessage(c.total, c.fill);
    Encoded e = encode(m.get());
    EXPECT_EQ(e.prefix.uncompressedSize, c.total);
    // A compressedSize of zero marks a raw frame, one whose body is the message itself.
    EXPECT_EQ(e.prefix.compressedSize != 0, c.compressed);
    MessagePtr back;
    ASSERT_EQ(decode(e.prefix, e.body, back), FrameCodec::DecodeStatus::Ok);
    ASSERT_EQ(MessageHeader::totalSize(back.get()), c.total);
    EXPECT_EQ(memcmp(back.get(), m.get(), c.total), 0);
}

// The header is 33 bytes, so headerOnly has no payload; 384 bytes still go raw at limit 384 and
// 385 compress, and random 4 KiB and 64 KiB messages stay raw because they do not shrink.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameRoundTrip,
                         ::testing::Values(RoundTrip{"headerOnly", 33, Fill::Text, false},
                                           RoundTrip{"atLimit", 384, Fill::Text, false},
                                           RoundTrip{"overLimit", 385, Fill::Text, true},
                                           RoundTrip{"random4k", 4096, Fill::Random, false},
                                           RoundTrip{"random64k", 65536, Fill::Random, false},
                                           RoundTrip{"text64k", 65536, Fill::Text, true},
                                           RoundTrip{"maximum", MAX_MESSAGE_SIZE, Fill::Text, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameCodec, RefusesAMessageOneByteOverTheMaximum)
{
    // Built by hand: allocate() itself refuses this size.
    std::vector<uint8_t> m(MESSAGE_HEADER_SIZE);
    // The length field counts only the payload, so this sets a total of MAX_MESSAGE_SIZE + 1 once
    // the header is added back.
    MessageHeader::setLength(m.data(), MAX_MESSAGE_SIZE + 1 - MESSAGE_HEADER_SIZE);
    WorkBuffer frame;
    uint32_t frameSize = 0;
    uint64_t total = 0;
    EXPECT_EQ(FrameCodec::encode(m.data(), 384, frame, frameSize, total), FrameCodec::EncodeStatus::TooBig);
    EXPECT_EQ(total, uint64_t(MAX_MESSAGE_SIZE) + 1);
    // A length near 2^32 must not wrap into a small total.
    MessageHeader::setLength(m.data(), 0xFFFFFFFFu);
    EXPECT_EQ(FrameCodec::encode(m.data(), 384, frame, frameSize, total), FrameCodec::EncodeStatus::TooBig);
    // The total is reported in 64 bits: 0xFFFFFFFF + 33 rather than 32 after wrapping.
    EXPECT_EQ(total, 0xFFFFFFFFull + 33);
}

TEST(FrameCodec, CompressionIsTriedOnlyWhenTheFirstBlockShrinks)
{
    // From kProbeFrom bytes on, the first kProbeSize bytes decide: random ones send the
    // message raw even when the rest would compress; a text start compresses it.
    const uint32_t total = FrameCodec::kProbeFrom * 4;
    MessagePtr randomStart = makeMessage(total, Fill::Text);
    MessagePtr noise = makeMessage(FrameCodec::kProbeSize + MESSAGE_HEADER_SIZE, Fill::Random);
    // Replaces the first kProbeSize bytes, header included, with random bytes, leaving text behind
    // them.
    memcpy(randomStart.get(), noise.get(), FrameCodec::kProbeSize);
    MessagePtr text = makeMessage(total, Fill::Text);
    MessagePtr smallRandom = makeMessage(FrameCodec::kProbeFrom - 1, Fill::Random);
    // At limit equal to total the text message fits raw and is not worth compressing; the random
    // message one byte below kProbeFrom gets no probe, so compression is still tried.
    struct Case {
        const char* name;
        const uint8_t* message;
        uint32_t total;
        uint32_t limit;
        bool worth;
    } cases[] = {
        {"random first block", randomStart.get(), total, 384, false},
        {"text", text.get(), total, 384, true},
        {"text at the limit", text.get(), total, total, false},
        {"below the probe size, tried", smallRandom.get(), FrameCodec::kProbeFrom - 1, 384, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrameCodec::worthCompressing(c.message, c.total, c.limit), c.worth) << c.name;
    // encode follows the same decision: the message with a random first block comes out as a raw
    // frame.
    EXPECT_EQ(encode(randomStart.get()).prefix.compressedSize, 0u);
}

TEST(FrameCodec, PartsOfARawFrameAreTheMessageItself)
{
    for (Fill fill : {Fill::Random, Fill::Text}) {
        MessagePtr m = makeMessage(70000, fill);
        WorkBuffer compressed;
        uint8_t prefixBytes[FRAME_PREFIX_SIZE];
        const uint8_t* body = nullptr;
        uint32_t bodySize = 0;
        uint64_t total = 0;
        // The prefix is written into its own array and body points at the bytes to send, while
        // compressed serves as storage for a compressed body.
        ASSERT_EQ(FrameCodec::encodeParts(m.get(), 384, compressed, prefixBytes, body, bodySize, total),
                  FrameCodec::EncodeStatus::Ok);
        const FramePrefix prefix = FrameCodec::parsePrefix(prefixBytes);
        EXPECT_EQ(prefix.uncompressedSize, 70000u);
        EXPECT_EQ(FrameCodec::bodySize(prefix), bodySize);
        if (fill == Fill::Random) {
            // For a raw frame the body pointer is the message's own address, so the message must
            // outlive the body.
            EXPECT_EQ(body, m.get()) << "a raw body is written from the message, not a copy";
            EXPECT_EQ(prefix.compressedSize, 0u);
        }
        // Both forms decode to the message, and match the one-buffer frame.
        MessagePtr back;
        ASSERT_EQ(decode(prefix, std::vector<uint8_t>(body, body + bodySize), back), FrameCodec::DecodeStatus::Ok);
        EXPECT_EQ(memcmp(back.get(), m.get(), 70000), 0);
        Encoded whole = encode(m.get());
        // Sending the prefix and body separately puts the same bytes on the wire as the one-buffer
        // frame.
        EXPECT_EQ(whole.body, std::vector<uint8_t>(body, body + bodySize));
    }
}

TEST(FrameCodec, CompressionLimitIsTheLargestRawSize)
{
    MessagePtr m = makeMessage(1000, Fill::Text);
    // The limit is inclusive: a 1000-byte message at limit 1000 stays raw, while at 999 it is over
    // the limit and, being text, compresses.
    EXPECT_EQ(encode(m.get(), 1000).prefix.compressedSize, 0u);
    EXPECT_NE(encode(m.get(), 999).prefix.compressedSize, 0u);
}

// Returns bodyBytes bytes of 0xAB with the header's length set to length when a whole header fits;
// rawMessage(100, 133) is a consistent message of 33 + 100 bytes.
std::vector<uint8_t> rawMessage(uint32_t length, uint32_t bodyBytes)
{
    std::vector<uint8_t> body(bodyBytes, 0xAB);
    if (bodyBytes >= MESSAGE_HEADER_SIZE)
        MessageHeader::setLength(body.data(), length);
    return body;
}

// A bare LZ4 block, with no frame or size in front of it, as the codec's compressed bodies are.
std::vector<uint8_t> lz4Block(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> block(LZ4_compressBound(int(data.size())));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(block.data()),
                                 int(data.size()), int(block.size()));
    block.resize(size_t(n));
    return block;
}

struct Refusal {
    const char* name;
    FramePrefix prefix;
    std::vector<uint8_t> body;
    FrameCodec::DecodeStatus expected;
};

TEST(FrameCodec, RefusesEveryInvalidFrame)
{
    std::vector<uint8_t> good = rawMessage(100, 133);
    std::vector<uint8_t> block = lz4Block(good);
    std::vector<uint8_t> longClaim = rawMessage(200, 133);
    std::vector<uint8_t> wrapClaim = rawMessage(0xFFFFFFFFu, 133);
    std::vector<uint8_t> longClaimBlock = lz4Block(longClaim);
    std::vector<uint8_t> broken = block;
    broken[0] = 0xFF;  // a literal run far longer than the block
    using S = FrameCodec::DecodeStatus;
    // Examples: bodyShorterThanPrefix announces 134 bytes but gives 133; rawShorterThanLength
    // gives 133 bytes whose header claims 33 + 200; decompressedShorterThanLength is a valid block
    // of 133 bytes whose header claims 233.
    const std::vector<Refusal> cases = {
        {"compressedTooBig", {MAX_MESSAGE_SIZE + 1, 133}, good, S::Corrupt},
        {"uncompressedTooBig", {0, MAX_MESSAGE_SIZE + 1}, good, S::Corrupt},
        {"bodyShorterThanPrefix", {0, 134}, good, S::Corrupt},
        {"rawShorterThanHeader", {0, 20}, rawMessage(0, 20), S::Corrupt},
        {"rawShorterThanLength", {0, 133}, longClaim, S::Corrupt},
        {"rawLengthWraps", {0, 133}, wrapClaim, S::Corrupt},
        {"badBlock", {uint32_t(block.size()), 133}, broken, S::DecompressError},
        {"blockShorterThanAnnounced", {uint32_t(block.size()), 140}, block, S::DecompressError},
        {"blockLongerThanAnnounced", {uint32_t(block.size()), 120}, block, S::DecompressError},
        {"decompressedShorterThanLength", {uint32_t(longClaimBlock.size()), 133}, longClaimBlock, S::Corrupt},
        // No block of an empty message is this large: refused from the prefix.
        {"compressedButEmpty", {uint32_t(block.size()), 0}, block, S::Corrupt},
    };
    for (const Refusal& c : cases) {
        MessagePtr out;
        EXPECT_EQ(decode(c.prefix, c.body, out), c.expected) << c.name;
        // No refused frame leaves a message behind.
        EXPECT_EQ(out, nullptr) << c.name;
    }
    // The valid ones beside them decode.
    MessagePtr out;
    // The same good bytes, raw and as a block, decode, so each refusal above comes from the one
    // field changed in that case.
    EXPECT_EQ(decode({0, 133}, good, out), S::Ok);
    EXPECT_EQ(decode({uint32_t(block.size()), 133}, block, out), S::Ok);
}

TEST(FrameCodec, ShortBlockReportsTheDecompressedSize)
{
    std::vector<uint8_t> good = rawMessage(100, 133);
    std::vector<uint8_t> block = lz4Block(good);
    MessagePtr out;
    int r = 0;
    // r tells how much LZ4 actually produced: 133 bytes, against the 140 announced.
    EXPECT_EQ(decode({uint32_t(block.size()), 140}, block, out, &r), FrameCodec::DecodeStatus::DecompressError);
    EXPECT_EQ(r, 133);
}

TEST(FrameCodec, ExtraBytesBehindTheMessageAreDropped)
{
    std::vector<uint8_t> body = rawMessage(10, 60);
    MessagePtr out;
    ASSERT_EQ(decode({0, 60}, body, out), FrameCodec::DecodeStatus::Ok);
    // Its header claims 10 payload bytes, so the message is 33 + 10 = 43 bytes and the other 17 of
    // the 60 are dropped.
    EXPECT_EQ(MessageHeader::totalSize(out.get()), 43u);
}

// The bytes of an LZ4 length field for `length` (the part above what the token holds).
void putLengthBytes(std::vector<uint8_t>& out, uint32_t length)
{
    // The token's four bits already hold 15; the rest follows as bytes of 255 and a final byte
    // below 255. For 300: 285 remain, giving 255 and then 30.
    for (length -= 15; length >= 255; length -= 255)
        out.push_back(255);
    out.push_back(uint8_t(length));
}

// Valid blocks that spend the most bytes on lengths before the header is out: the whole
// message as one literal run, and one literal byte repeated by a match as long as the
// message allows. Only their first headerReach bytes are read to judge the type.
TEST(FrameCodec, HeaderOfAnyValidBlockLiesWithinItsReach)
{
    // Just above the small-message size, 1 MiB, and the largest message.
    for (uint32_t size : {FrameCodec::kSmallMessageMax + 1, 1u << 20, MAX_MESSAGE_SIZE}) {
        SCOPED_TRACE(size);
        // Token 0xF0: a literal length of 15 or more, continued in the bytes that follow, and no
        // match, as the last sequence of a block has.
        std::vector<uint8_t> literals = {0xF0};
        putLengthBytes(literals, size);
        const size_t headerAt = literals.size();
        literals.resize(headerAt + size, 0x41);
        // The literal run starts with the message, so its first byte is the header's type byte and
        // the other bytes are 0x41.
        literals[headerAt] = MSG_LIST_REVERSE_CLIENTS_ACK;

        // 1 literal, a match of offset 1 up to 5 bytes before the end, 5 last literals.
        std::vector<uint8_t> match = {0x1F, MSG_SERVER_NOTICE, 1, 0};
        // Token 0x1F has one literal and an extended match length, followed by the literal byte
        // and a little-endian offset of 1; the match length is stored less LZ4's minimum of 4 and
        // runs to 5 bytes before the end.
        putLengthBytes(match, size - 1 - 5 - 4);
        // The last sequence holds five literals and no match, so the block decodes to 1 + (size -
        // 6) + 5 = size bytes.
        match.insert(match.end(), {0x50, 1, 2, 3, 4, 5});

        for (const std::vector<uint8_t>* block : {&literals, &match}) {
            std::vector<uint8_t> whole(size);
            // Checks with the LZ4 library that each hand-made block is valid and decodes to
            // exactly size bytes.
            ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(block->data()),
                                          reinterpret_cast<char*>(whole.data()), int(block->size()), int(size)),
                      int(size));
            // The match block is only a few bytes long, so the reach is capped at the block's own
            // size.
            const uint32_t reach = std::min(uint32_t(block->size()), FrameCodec::headerReach(size));
            uint8_t header[MESSAGE_HEADER_SIZE];
            ASSERT_TRUE(FrameCodec::peekCompressedHeader(block->data(), reach, header));
            EXPECT_EQ(memcmp(header, whole.data(), MESSAGE_HEADER_SIZE), 0);
        }
        // The literal run is the longest way there: a prefix shorter than its length
        // bytes and the header yields no header.
        uint8_t header[MESSAGE_HEADER_SIZE];
        // One byte short of the end of the header, so the header cannot be read and the peek
        // fails.
        EXPECT_FALSE(FrameCodec::peekCompressedHeader(literals.data(), uint32_t(headerAt + MESSAGE_HEADER_SIZE - 1),
                                                      header));
    }
}

TEST(FrameCodec, TypeLimitHoldsTransfersUpToTheFrameLimitAndTheRestUpTo64KiB)
{
    // Each row gives a message type, a message size and whether withinTypeLimit allows that size
    // for that type; 200 is a type value with no name.
    const struct {
        uint8_t type;
        uint32_t size;
        bool held;
    } rows[] = {
        {MSG_BULK_INT_TRANSFER_ACK, MAX_MESSAGE_SIZE, true},
        {MSG_BIND_ACK, MAX_MESSAGE_SIZE, true},
        {MSG_ISO_TRANSFER_ACK_COMPACT, MAX_MESSAGE_SIZE, true},
        {MSG_DEVICE_INFO, FrameCodec::kSmallMessageMax, true},
        {MSG_DEVICE_INFO, FrameCodec::kSmallMessageMax + 1, false},
        {MSG_LIST_REVERSE_CLIENTS_ACK, 70033, false},
        {MSG_SERVER_NOTICE, MAX_MESSAGE_SIZE, false},
        {200, FrameCodec::kSmallMessageMax + 1, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(FrameCodec::withinTypeLimit(r.type, r.size), r.held) << int(r.type) << " " << r.size;
}

// ---- the lz4 tool as an independent implementation --------------------------------

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/zkcl-frame-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl and creates the directory; path keeps the result.
        path = mkdtemp(tmpl);
    }
    // Removes the directory and what the tool wrote into it through the shell, quoting the path.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    return std::vector<uint8_t>(s.begin(), s.end());
}

bool haveLz4Tool()
{
    // command -v exits with 0 only when an lz4 command is found on the path.
    return std::system("command -v lz4 >/dev/null 2>&1") == 0;
}

// The first four bytes of the tool's legacy-format output, checked against what the tool writes in
// the second cross-check.
const uint8_t kLegacyMagic[4] = {0x02, 0x21, 0x4C, 0x18};

TEST(FrameCodecCrossCheck, Lz4ToolDecodesOurBlock)
{
    if (!haveLz4Tool())
        GTEST_SKIP() << "lz4 tool missing";
    TempDir dir;
    MessagePtr m = makeMessage(65536, Fill::Text);
    Encoded e = encode(m.get());
    ASSERT_NE(e.prefix.compressedSize, 0u);
    // A legacy-format stream wraps our body unchanged: the magic, the block size as a
    // little-endian 32-bit number, then the block.
    std::vector<uint8_t> legacy(kLegacyMagic, kLegacyMagic + 4);
    legacy.resize(8);
    WireBytes::putLe32(legacy.data() + 4, e.prefix.compressedSize);
    legacy.insert(legacy.end(), e.body.begin(), e.body.end());
    writeFile(dir.path + "/in.lz4", legacy);
    // -d decompresses, -q keeps the tool quiet and -f lets it overwrite the output file.
    ASSERT_EQ(std::system(("lz4 -d -q -f '" + dir.path + "/in.lz4' '" + dir.path + "/out'").c_str()), 0);
    std::vector<uint8_t> out = readFile(dir.path + "/out");
    ASSERT_EQ(out.size(), 65536u);
    EXPECT_EQ(memcmp(out.data(), m.get(), out.size()), 0);
}

TEST(FrameCodecCrossCheck, WeDecodeTheLz4ToolsBlock)
{
    if (!haveLz4Tool())
        GTEST_SKIP() << "lz4 tool missing";
    TempDir dir;
    MessagePtr m = makeMessage(100000, Fill::Text, 7);
    writeFile(dir.path + "/in", std::vector<uint8_t>(m.get(), m.get() + 100000));
    // -l makes the tool write the legacy format, whose single block is a bare LZ4 block like ours.
    ASSERT_EQ(std::system(("lz4 -l -q -f '" + dir.path + "/in' '" + dir.path + "/in.lz4'").c_str()), 0);
    std::vector<uint8_t> legacy = readFile(dir.path + "/in.lz4");
    ASSERT_GE(legacy.size(), 8u);
    ASSERT_EQ(memcmp(legacy.data(), kLegacyMagic, 4), 0);
    const uint32_t blockSize = WireBytes::le32(legacy.data() + 4);
    ASSERT_EQ(legacy.size(), 8u + blockSize);  // one block: the input is below 8 MiB
    std::vector<uint8_t> block(legacy.begin() + 8, legacy.end());
    MessagePtr out;
    // The tool's block is given with a prefix announcing its size and the 100000 bytes it must
    // decode to.
    ASSERT_EQ(decode({blockSize, 100000}, block, out), FrameCodec::DecodeStatus::Ok);
    EXPECT_EQ(memcmp(out.get(), m.get(), 100000), 0);
}

}  // namespace
