/*
 * Tests the digest, hex and OpenSSL error helpers directly, with no script runtime. A digest name
 * is resolved to a DigestAlgorithm, which digest_hex and digest_bytes then apply to the data;
 * digest_bytes_for_name joins the two steps. The error text test reads OpenSSL's per-thread error
 * queue, so the order of its calls matters.
 */
#include "runtime/security/crypto.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

using namespace tanvo;
using namespace tanvo::runtime::crypto;
using namespace std::string_literals;

TEST(Crypto, DigestNames)
{
    struct Case {
        std::string name;
        // When empty, the name must be refused with the message below; otherwise the message is
        // not looked at.
        std::optional<DigestAlgorithm> algorithm;
        std::string message;
    };
    // Matching ignores case but not hyphens or blanks. A refused name is quoted in lower case,
    // including letters outside ASCII.
    Case const cases[] = {
        { "md5", DigestAlgorithm::Md5, "" },
        { "MD5", DigestAlgorithm::Md5, "" },
        { "sha", DigestAlgorithm::Sha1, "" },
        { "Sha1", DigestAlgorithm::Sha1, "" },
        { "SHA224", DigestAlgorithm::Sha224, "" },
        { "sHa256", DigestAlgorithm::Sha256, "" },
        { "SHA384", DigestAlgorithm::Sha384, "" },
        { "sha512", DigestAlgorithm::Sha512, "" },
        { "sha-256", std::nullopt, "unsupported digest algorithm `sha-256`" },
        { "SHA 1", std::nullopt, "unsupported digest algorithm `sha 1`" },
        { "WHIRLPOOL", std::nullopt, "unsupported digest algorithm `whirlpool`" },
        { "\xC3\x89", std::nullopt, "unsupported digest algorithm `\xC3\xA9`" },  // É lowers to é
        { "", std::nullopt, "unsupported digest algorithm ``" },
    };
    for (auto const& c : cases) {
        auto result = message_digest_for_name(c.name);
        if (c.algorithm) {
            ASSERT_FALSE(result.is_error()) << c.name;
            EXPECT_EQ(result.value(), *c.algorithm) << c.name;
        } else {
            ASSERT_TRUE(result.is_error()) << c.name;
            EXPECT_EQ(result.error().message(), c.message);
        }
    }
}

TEST(Crypto, KnownDigests)
{
    struct Case {
        DigestAlgorithm algorithm;
        std::string data;
        std::string hex;
    };
    Case const cases[] = {
        { DigestAlgorithm::Md5, "", "d41d8cd98f00b204e9800998ecf8427e" },
        { DigestAlgorithm::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { DigestAlgorithm::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { DigestAlgorithm::Sha224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7" },
        { DigestAlgorithm::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { DigestAlgorithm::Sha384, "abc",
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7" },
        { DigestAlgorithm::Sha512, "abc",
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f" },
    };
    for (auto const& c : cases) {
        auto hex = digest_hex(c.algorithm, c.data);
        ASSERT_FALSE(hex.is_error());
        EXPECT_EQ(hex.value(), c.hex);
        auto raw = digest_bytes(c.algorithm, c.data);
        ASSERT_FALSE(raw.is_error());
        // Two hex digits stand for one byte, so the raw digest is half as long.
        EXPECT_EQ(raw.value().size(), c.hex.size() / 2);
    }
    auto by_name = digest_bytes_for_name("MD5", "abc");
    ASSERT_FALSE(by_name.is_error());
    EXPECT_EQ(hex_encode_bytes(by_name.value()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_TRUE(digest_bytes_for_name("md4", "abc").is_error());
}

TEST(Crypto, DigestsBytesThatAreNotText)
{
    // The s suffix builds a string that keeps the leading zero byte. The inputs differ just in the
    // byte after it, so hashing that stopped at the zero would give equal digests.
    auto a = digest_hex(DigestAlgorithm::Md5, "\0\xFF"s);
    auto b = digest_hex(DigestAlgorithm::Md5, "\0\xFE"s);
    ASSERT_FALSE(a.is_error());
    ASSERT_FALSE(b.is_error());
    EXPECT_NE(a.value(), b.value());
}

TEST(Crypto, HexText)
{
    EXPECT_EQ(hex_encode_bytes(""), "");
    // Small bytes keep their leading zero: 0F becomes "0f", not "f".
    EXPECT_EQ(hex_encode_bytes("\x00\xAB\x0F\xF0"s), "00ab0ff0");
}

TEST(Crypto, OpenSslErrorText)
{
    // Earlier calls on this thread may have left entries in the queue, and these would replace the
    // fallback text expected next.
    ERR_clear_error();
    EXPECT_EQ(openssl_error_text(), "OpenSSL error");
    // Asking for a digest that no provider offers queues a real error.
    EXPECT_EQ(EVP_MD_fetch(nullptr, "no-such-digest", nullptr), nullptr);
    std::string text = openssl_error_text();
    EXPECT_TRUE(text.starts_with("error:")) << text;
    EXPECT_NE(text.find(":digital envelope routines:"), std::string::npos) << text;
    // The previous call emptied the queue, so the fallback text is back.
    EXPECT_EQ(openssl_error_text(), "OpenSSL error");
}
