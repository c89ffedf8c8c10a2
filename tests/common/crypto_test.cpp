/*
 * Checks hashing, HMAC, random bytes, constant-time comparison, hex and Base64 against known
 * vectors, round trips and malformed input. The tests share no state; they walk tables of cases,
 * with SCOPED_TRACE naming the row that failed. Binary data travels in std::string, zero bytes
 * included, and digests are compared as lower-case hex. The decoders return either the bytes or a
 * non-empty error text.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scribolant::crypto {
namespace {

// Takes ints because values such as 0xff do not fit a signed char in a braced list; the cast keeps
// the bit pattern. Building byte by byte also keeps zero bytes, which a literal without a length
// would end at.
std::string bytes_of(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

TEST(Sha256, KnownDigests)
{
    struct Case {
        std::string input;
        std::string hex;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters, or the trace for the last case would print a million.
        SCOPED_TRACE(c.input.substr(0, 40));
        EXPECT_EQ(to_hex(sha256(c.input)), c.hex);
    }
}

TEST(Sha256, IncrementalMatchesOneShotForUnevenChunks)
{
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + i / 977) & 0xff);

    Sha256 hasher;
    // Sizes around SHA-256's 64-byte block: 1 + 63 fills a block exactly, 64 passes one through
    // whole, and 65 leaves one byte over for the next call. The 0 checks that an empty update
    // changes nothing.
    const std::vector<std::size_t> chunk_sizes = {0, 1, 63, 64, 65, 4095, 65537};
    std::size_t pos = 0;
    for (std::size_t k = 0; pos < data.size(); ++k) {
        // The sizes repeat in turn and the last piece is cut to what is left. One round takes
        // 69,825 bytes, so 15 rounds leave 1,201; the next 0, 1, 63, 64 and 65 leave 1,008 for the
        // 4,095 step.
        const std::size_t n = std::min(chunk_sizes[k % chunk_sizes.size()], data.size() - pos);
        hasher.update(data.data() + pos, n);
        pos += n;
    }
    EXPECT_EQ(to_hex(hasher.finish()), to_hex(sha256(data)));

    // After finish() the object starts over.
    hasher.update("abc");
    EXPECT_EQ(to_hex(hasher.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231Vectors)
{
    struct Case {
        const char* name;
        std::string key;
        std::string data;
        std::string hex;
    };
    // A key longer than the 64-byte block is hashed before use, which the 131-byte key exercises;
    // the shorter keys are padded with zeros instead.
    const std::vector<Case> cases = {
        {"case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 6 (key longer than a block)", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.hex);
    }
}

TEST(HmacSha256, EmptyKeyIsAKeyOfItsOwn)
{
    // Known value for an empty key and empty message.
    EXPECT_EQ(to_hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_NE(hmac_sha256("", "x"), hmac_sha256("k", "x"));
}

TEST(RandomBytes, GivesTheRequestedLengthAndFreshBytes)
{
    EXPECT_TRUE(random_bytes(0).empty());
    const std::string a = random_bytes(32);
    const std::string b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so a match means the bytes
    // are not random.
    EXPECT_NE(a, b);
    // 3,145,728 bytes, to show that a large request is filled to its full length.
    EXPECT_EQ(random_bytes(3 << 20).size(), 3u << 20);
}

TEST(ConstantTimeEqual, ComparesContentAndLength)
{
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // The pair with a zero byte differs only after it, so a comparison that stops there as C
    // strings do would call them equal. The trailing space checks that a matching prefix is not
    // enough.
    const std::vector<Case> cases = {
        {"", "", true},
        {"token", "token", true},
        {"token", "tokem", false},
        {"token", "token ", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase)
{
    EXPECT_EQ(to_hex(bytes_of({0x00, 0xff, 0x10, 0xab})), "00ff10ab");
    EXPECT_EQ(to_hex(std::string()), "");

    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    // Input is refused as a whole: spaces and a 0x prefix are not skipped, and a bad second digit
    // fails like a bad first one.
    const std::vector<Case> cases = {
        {"", true, ""},
        {"00ff10ab", true, bytes_of({0x00, 0xff, 0x10, 0xab})},
        {"00FF10AB", true, bytes_of({0x00, 0xff, 0x10, 0xab})},
        {"aBcD", true, bytes_of({0xab, 0xcd})},
        {"abc", false, ""},
        {"zz", false, ""},
        {"0g", false, ""},
        {" 0a", false, ""},
        {"0x0a", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = from_hex(c.text);
        // Must be an ASSERT: the branches below read the value or the error, and only the one that
        // matches the outcome exists.
        ASSERT_EQ(result.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*result, c.bytes);
        } else {
            EXPECT_FALSE(result.error().empty());
        }
    }
    EXPECT_NE(from_hex("abc").error().find("odd"), std::string::npos);
}

TEST(Base64, Rfc4648Vectors)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The last row reaches the two symbols outside letters and digits: fb ff bf splits into the
    // six-bit values 62, 63, 62, 63, which are + / + /.
    const std::vector<Case> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {bytes_of({0xfb, 0xff, 0xbf}), "+/+/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteValue)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // Steps of 37 vary the padding, since 37, 74 and 111 leave 1, 2 and 0 bytes after the groups
    // of three.
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        SCOPED_TRACE(length);
        const std::string bytes = all.substr(0, length);
        auto decoded = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
    }
    // 32 bytes make 11 groups of three, the last one padded, and 11 * 4 = 44.
    EXPECT_EQ(base64_encode(random_bytes(32)).size(), 44u);
}

TEST(Base64, RefusesMalformedText)
{
    // The decoder accepts one spelling per value. In "Zh==" the h is 33 (100001), whose low four
    // bits belong to no byte and must be zero, as in g (100000). "Zm9=" fails alike: 9 is 61
    // (111101), with its low two bits not zero. The last row has bytes above 0x7f, which are
    // negative where char is signed.
    const std::vector<std::string> cases = {
        "Zg",         // padding missing
        "Zg=",        // padding incomplete
        "Zm8==",      // too long
        "Zm9v====",   // a group of padding only
        "Z===",       // one character cannot carry a byte
        "=Zm9",       // padding first
        "Zg=a",       // padding in the middle
        "Zm9v\n",     // whitespace
        "Zm 9v",
        " Zm9v",
        "Zm9-",       // URL-safe alphabet
        "Zm9_",
        "Zh==",       // trailing bits set: not the canonical form of "f"
        "Zm9=",
        "Zm\xc3\xa9",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_FALSE(decoded.error().empty());
    }
}

} // namespace
} // namespace scribolant::crypto
