/*
 * Calls the script runtime's crypto built-ins by name and compares what they return with published
 * digest and HMAC vectors, with fixed strings and with the output of the openssl command. The
 * usual path is that pos and kw wrap values as arguments, call passes them to a Runtime, and
 * text_of or error_of turns the Result into a string to compare. The tests against openssl swap
 * data with it through files in a Scratch directory, so they need a writable /tmp and an openssl
 * binary that can load its legacy provider.
 */
#include "runtime/dispatch.h"
#include "runtime/security/ciphers.h"
#include "runtime/security/crypto.h"
#include "runtime/security/crypto_globals.h"
#include "runtime/security/hmac.h"
#include "runtime/security/random.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace tanvo {

namespace {

using namespace runtime::crypto;

// Leaving the name as nullopt is what makes the argument positional; its place is then counted
// among the unnamed arguments.
EvaluatedArg pos(Value value) { return { std::move(value), std::nullopt }; }
EvaluatedArg kw(std::string name, Value value) { return { std::move(value), std::move(name) }; }
Value str(std::string_view text) { return Value::string(text); }

// Errors come back inside the Result, so a test can inspect a refusal as easily as a value. The
// argument list is taken by value because it is moved on into the dispatcher.
Result<Value> call(Runtime& rt, std::string_view name, std::vector<EvaluatedArg> args = {})
{
    return call_with_block(rt, name, std::move(args));
}

// On an error this records a test failure with the message and returns an empty string, so the
// test runs on without touching a value that does not exist. The streamed message is evaluated
// just when the check fails, so error() is not read on a success.
std::string text_of(Result<Value> const& result)
{
    EXPECT_FALSE(result.is_error()) << result.error().message();
    return result.is_error() ? std::string() : result.value().text();
}

// The mirror of text_of: an unexpected success is recorded as a failure. The message is copied
// into a string because the Result is often a temporary that ends with the calling expression.
std::string error_of(Result<Value> const& result)
{
    EXPECT_TRUE(result.is_error());
    return result.is_error() ? std::string(result.error().message()) : std::string();
}

// Reads two digits at a time, so "ff00" becomes the bytes FF 00. The i + 1 bound drops an odd last
// digit, and a pair such as "zz" makes std::stoi throw.
std::string unhex(std::string_view hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

TEST(CryptoGlobals, DigestVectors)
{
    // RFC 1321 and FIPS 180-4 example values.
    struct Case {
        std::string_view global;
        std::string input;
        std::string_view hex;
    };
    // The 56-byte input matters because padding needs one marker byte and eight length bytes: 56 +
    // 9 = 65 passes the 64-byte block, so SHA-1 and SHA-256 must process a second one. The
    // encrypt_md5 and digestsha1 rows must repeat the plain md5 and sha1 results for "abc".
    Case const cases[] = {
        { "md5", "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "md5", "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a" },
        { "sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { "sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7" },
        { "sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "sha256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { "sha384", "abc",
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7" },
        { "sha512", "abc",
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f" },
        { "encrypt_md5", "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "digestsha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "digest_sha512", "",
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
            "63b931bd47417a81a538327af927da3e" },
    };
    Runtime rt;
    for (auto const& c : cases)
        EXPECT_EQ(text_of(call(rt, c.global, { pos(str(c.input)) })), c.hex) << c.global << " " << c.input;
}

TEST(CryptoGlobals, DigestArguments)
{
    Runtime rt;
    // With no argument the input counts as empty, which gives the MD5 of "".
    EXPECT_EQ(text_of(call(rt, "md5")), "d41d8cd98f00b204e9800998ecf8427e");
    // A number is hashed as its decimal text, so 5 and "5" agree.
    EXPECT_EQ(text_of(call(rt, "sha1", { pos(Value::small_integer(5)) })), text_of(call(rt, "sha1", { pos(str("5")) })));
    EXPECT_EQ(text_of(call(rt, "sha256", { kw("value", str("abc")) })),
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A second positional argument has no effect on the digest.
    EXPECT_EQ(text_of(call(rt, "md5", { pos(str("abc")), pos(str("ignored")) })), "900150983cd24fb0d6963f7d28e17f72");
    // Raw bytes, not their display text: FF 00 is not valid UTF-8.
    EXPECT_EQ(text_of(call(rt, "md5", { pos(Value::bytes(unhex("ff00"))) })), "e0e8bfafbb0689563b2fba789c97b3cc");
    // Without a digest name cipher_digest uses MD5, as the match with the md5 global above shows.
    // Its hex form has no 0x prefix, unlike that of encrypt_hmac.
    EXPECT_EQ(text_of(call(rt, "cipher_digest", { pos(Value::bytes(unhex("ff00"))), kw("hex", Value::boolean(true)) })),
        "e0e8bfafbb0689563b2fba789c97b3cc");
}

TEST(CryptoGlobals, HmacVectors)
{
    // RFC 4231 test cases 1, 2, 3 and 6 (a key longer than the block).
    struct Case {
        std::string key;
        std::string data;
        // Expected values are kept without the 0x prefix, because just one of the two calls below
        // returns it.
        std::string_view sha256;
        std::string_view sha512;
    };
    Case const cases[] = {
        { std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854" },
        { "Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737" },
        { std::string(20, '\xaa'), std::string(50, '\xdd'),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
            "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb" },
        { std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
            "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598" },
    };
    Runtime rt;
    for (auto const& c : cases) {
        // Keys such as twenty AA bytes are not valid UTF-8, so key and data travel as bytes
        // values.
        auto key = Value::bytes(c.key);
        auto data = Value::bytes(c.data);
        // The hex flag returns text that starts with 0x, so the prefix is added to the expected
        // value.
        EXPECT_EQ(text_of(call(rt, "encrypt_hmac", { pos(key), pos(data), pos(str("sha256")), kw("hex", Value::boolean(true)) })),
            "0x" + std::string(c.sha256));
        // The same computation through the other spelling of the global, with named arguments and
        // an upper-case digest name. With no output flag the result is raw bytes, which are turned
        // into hex here for the comparison.
        auto raw = call(rt, "encrypthmac", { kw("password", key), kw("token", data), kw("digest", str("SHA512")) });
        ASSERT_FALSE(raw.is_error());
        EXPECT_EQ(raw.value().kind(), ValueKind::Bytes);
        EXPECT_EQ(hex_encode_bytes(raw.value().text()), c.sha512);
    }
    // Key and data may also be plain strings.
    EXPECT_EQ(text_of(call(rt, "encrypt_hmac",
                  { pos(str("key")), pos(str("The quick brown fox jumps over the lazy dog")), pos(str("sha256")),
                      kw("hex", Value::boolean(true)) })),
        "0xf7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

// Key and message stay fixed while the flags change, so the expected values are encodings of the
// same 16 bytes.
TEST(CryptoGlobals, HmacOutputForms)
{
    Runtime rt;
    // Appends the flags after the two positional arguments and leaves out the digest, so the
    // default one applies.
    auto with = [&](std::vector<EvaluatedArg> flags) {
        std::vector<EvaluatedArg> args { pos(str("key")), pos(str("The quick brown fox jumps over the lazy dog")) };
        for (auto& flag : flags)
            args.push_back(std::move(flag));
        return call(rt, "encrypt_hmac", std::move(args));
    };
    std::string const md5_hex = "80070713463e7749b90c2dc24911e275";  // HMAC-MD5, the default digest
    auto bytes = with({});
    ASSERT_FALSE(bytes.is_error());
    EXPECT_EQ(bytes.value().kind(), ValueKind::Bytes);
    EXPECT_EQ(hex_encode_bytes(bytes.value().text()), md5_hex);
    EXPECT_EQ(text_of(with({ kw("hex", Value::boolean(true)) })), "0x" + md5_hex);
    // The cram form is upper-case hex without a prefix.
    EXPECT_EQ(text_of(with({ kw("cram", Value::boolean(true)) })), "80070713463E7749B90C2DC24911E275");
    // 16 bytes are five groups of three and one byte over, hence 24 characters ending in two
    // padding signs.
    EXPECT_EQ(text_of(with({ kw("base64", Value::boolean(true)) })), "gAcHE0Y+d0m5DC3CSRHidQ==");
    // When both flags are set, base64 wins over hex.
    EXPECT_EQ(text_of(with({ kw("hex", Value::boolean(true)), kw("base64", Value::boolean(true)) })),
        "gAcHE0Y+d0m5DC3CSRHidQ==");
    // A flag passed as false counts as not given, so the raw bytes form comes back. Testing for
    // the mere presence of a flag would break this.
    auto falsy = with({ kw("hex", Value::boolean(false)), kw("cram", Value::boolean(false)) });
    ASSERT_FALSE(falsy.is_error());
    EXPECT_EQ(falsy.value().kind(), ValueKind::Bytes);
}

TEST(CryptoGlobals, RawBytesFromValue)
{
    // An array of integers that fit a byte is read as those bytes: 104 and 105 are "h" and "i".
    EXPECT_EQ(raw_bytes_from_value(Value::array({ Value::small_integer(104), Value::small_integer(105) })), "hi");
    EXPECT_EQ(raw_bytes_from_value(Value::array({})), "");
    // 256 does not fit a byte, so the array is converted as text instead of being cut to a zero
    // byte.
    EXPECT_EQ(raw_bytes_from_value(Value::array({ Value::small_integer(256) })), "256");
    // One element that is not an integer sends the whole array to its rendered text; the 104
    // before it is not kept as a byte.
    EXPECT_EQ(raw_bytes_from_value(Value::array({ Value::small_integer(104), Value::map() })),
        render(Value::array({ Value::small_integer(104), Value::map() })));
    // The explicit length of 2 keeps the zero byte, which would otherwise end the literal.
    EXPECT_EQ(raw_bytes_from_value(Value::bytes(std::string("\xff\x00", 2))), std::string("\xff\x00", 2));
    EXPECT_EQ(raw_bytes_from_value(Value::small_integer(-7)), "-7");
}

TEST(CryptoGlobals, Messages)
{
    Runtime rt;
    struct Case {
        std::string_view global;
        std::vector<EvaluatedArg> args;
        std::string message;
    };
    std::vector<Case> cases;
    // Arguments are checked in a fixed order, password before token, so an empty call reports the
    // password.
    cases.push_back({ "encrypt_hmac", {}, "encrypt_hmac requires -password" });
    cases.push_back({ "encrypt_hmac", { kw("password", str("k")) }, "encrypt_hmac requires -token" });
    // A named argument does not shift the positional ones. Here "m" is the first positional
    // argument, which is the password's place, so the token is still absent.
    cases.push_back({ "encrypt_hmac", { kw("key", str("k")), pos(str("m")) }, "encrypt_hmac requires -token" });
    // The spelling with a hyphen is refused, while sha256 is accepted.
    cases.push_back({ "encrypt_hmac", { pos(str("k")), pos(str("m")), pos(str("sha-256")) },
        "unsupported digest algorithm `sha-256`" });
    cases.push_back({ "cipher_digest", {}, "cipher_digest requires data" });
    // Digest names are lowered before they are quoted in the message; cipher names, further down,
    // are raised to upper case.
    cases.push_back({ "cipher_digest", { pos(str("x")), kw("digest", str("Whirlpool")) },
        "unsupported digest algorithm `whirlpool`" });
    cases.push_back({ "cipher_encrypt", {}, "cipher_encrypt/decrypt requires data" });
    cases.push_back({ "cipher_decrypt", { pos(str("x")) }, "cipher_encrypt/decrypt requires -cipher" });
    cases.push_back({ "cipher_encrypt", { pos(str("x")), kw("key", str("k")), },
        "cipher_encrypt/decrypt requires -cipher" });
    // The cipher name stands first among the positional arguments and is therefore taken as the
    // data, which leaves the cipher unset.
    cases.push_back({ "cipher_encrypt", { kw("key", str("k")), pos(str("aes-128-cbc")) },
        "cipher_encrypt/decrypt requires -cipher" });
    cases.push_back({ "cipher_encrypt", { pos(str("x")), pos(str("aes-128-cbc")) }, "cipher_encrypt/decrypt requires -key" });
    // Hyphens in a cipher name may be left out, but underscores are not accepted in their place.
    cases.push_back({ "cipher_encrypt", { pos(str("x")), pos(str("aes_128_cbc")), pos(str("k")) },
        "unsupported cipher algorithm `AES_128_CBC`" });
    cases.push_back({ "encrypt_blowfish", {}, "encrypt_blowfish/decrypt_blowfish requires data" });
    cases.push_back({ "decrypt_blowfish", { pos(str("x")) }, "encrypt_blowfish/decrypt_blowfish requires -seed" });
    // Three characters fall just under the lower bound of 4, and the 113 in the next row just over
    // the upper bound of 112.
    cases.push_back({ "encrypt_blowfish", { pos(str("x")), pos(str("abc")) }, "BlowFish seed must be between 4 and 112 characters" });
    cases.push_back({ "encrypt_blowfish", { pos(str("x")), pos(str(std::string(113, 's'))) },
        "BlowFish seed must be between 4 and 112 characters" });
    // 1025 is the first count above the limit and -1 the first below it; RandomData covers the
    // accepted ends 0 and 1024.
    cases.push_back({ "random_bytes", { pos(Value::small_integer(1025)) }, "random byte count must be between 0 and 1024" });
    cases.push_back({ "random_hex", { pos(Value::small_integer(-1)) }, "random byte count must be between 0 and 1024" });
    // A count of the wrong kind gets its own message, which names the kind it was given.
    cases.push_back({ "randombytes", { pos(Value::map()) }, "random byte count requires an integer, got map" });
    // The loop variable is not const because the arguments are moved out; each case is used once,
    // and its name and message stay intact for the comparison.
    for (auto& c : cases)
        EXPECT_EQ(error_of(call(rt, c.global, std::move(c.args))), c.message) << c.global;
}

// "hello" fills one padded block, and decrypting it with the wrong key yields noise whose padding
// does not check out. Noise passes that check for roughly one key in 256, so a change to either
// key can make the decryption succeed; with fixed inputs the outcome is repeatable.
TEST(CryptoGlobals, WrongKeyFailsWithoutNamingIt)
{
    Runtime rt;
    auto sealed = call(rt, "cipher_encrypt", { pos(str("hello")), pos(str("AES-128-CBC")), pos(str("rightkey")) });
    ASSERT_FALSE(sealed.is_error());
    auto opened = call(rt, "cipher_decrypt", { pos(sealed.value()), pos(str("AES-128-CBC")), pos(str("wrongkey")) });
    std::string message = error_of(opened);
    // rfind with position 0 looks for the prefix at the start and nowhere else.
    EXPECT_EQ(message.rfind("cipher operation failed: error:", 0), 0u) << message;
    EXPECT_NE(message.find("bad decrypt"), std::string::npos) << message;
    EXPECT_EQ(message.find("rightkey"), std::string::npos);
    EXPECT_EQ(message.find("wrongkey"), std::string::npos);
}

// ---- against the openssl command ----

struct Scratch {
    // Owned by this object: created in the constructor and removed with its contents in the
    // destructor, also when an ASSERT leaves the test early.
    std::filesystem::path dir;
    Scratch()
    {
        // mkdtemp replaces the six X characters in place, so the name has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/tanvo-crypto-XXXXXX";
        dir = ::mkdtemp(name);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    // Replaces an existing file. The stream is a temporary that closes at the end of its
    // statement, so the bytes are written out before openssl opens the file.
    std::filesystem::path write(std::string_view file, std::string_view bytes) const
    {
        std::ofstream(dir / file, std::ios::binary) << bytes;
        return dir / file;
    }
    // Returns the whole file without newline translation; a file that cannot be opened reads as an
    // empty string.
    std::string read(std::string_view file) const
    {
        std::ifstream in(dir / file, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
};

// openssl enc over the files; true when it exited with 0.
bool openssl_enc(Scratch const& scratch, std::string_view cipher, bool decrypt, std::string const& key_hex,
    std::string const& iv_hex)
{
    // Naming a provider stops OpenSSL from loading the default one by itself, so both are listed.
    // -K passes the key as hex, which avoids password derivation and the salt header in the
    // output. An empty iv_hex drops the -iv option. Error output is discarded, so remove the
    // redirection to see why a command failed.
    std::string command = "openssl enc -provider legacy -provider default -" + std::string(cipher)
        + (decrypt ? " -d" : "") + " -K " + key_hex + (iv_hex.empty() ? "" : " -iv " + iv_hex) + " -in "
        + (scratch.dir / "in").string() + " -out " + (scratch.dir / "out").string() + " 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Checks both directions for each cipher: openssl must decrypt what cipher_encrypt produced, then
// cipher_encrypt must match openssl's own output byte for byte, and cipher_decrypt must open that.
TEST(CryptoGlobals, EveryCipherMatchesOpensslEnc)
{
    struct Case {
        std::string_view name;     // as scripts write it
        std::string_view command;  // the openssl enc cipher
        // In bytes. The key and iv given to openssl are brought to exactly these lengths.
        size_t key_length;
        // Zero for the ECB modes and RC4, which take no iv.
        size_t iv_length;
    };
    // DES-EDE is paired with des-ede3, the form with a 24-byte key. DESEDE3CFB and the lower-case
    // des-ede3-ofb show that hyphens and letter case do not matter in the script's name.
    Case const cases[] = {
        { "AES-128-CBC", "aes-128-cbc", 16, 16 }, { "AES-192-CBC", "aes-192-cbc", 24, 16 },
        { "AES-256-CBC", "aes-256-cbc", 32, 16 }, { "AES-128-ECB", "aes-128-ecb", 16, 0 },
        { "AES-192-ECB", "aes-192-ecb", 24, 0 }, { "AES-256-ECB", "aes-256-ecb", 32, 0 },
        { "AES-128-CFB", "aes-128-cfb", 16, 16 }, { "AES-192-CFB", "aes-192-cfb", 24, 16 },
        { "AES-256-CFB", "aes-256-cfb", 32, 16 }, { "AES-128-OFB", "aes-128-ofb", 16, 16 },
        { "AES-192-OFB", "aes-192-ofb", 24, 16 }, { "AES-256-OFB", "aes-256-ofb", 32, 16 },
        { "DES-ECB", "des-ecb", 8, 0 }, { "DES-CFB", "des-cfb", 8, 8 }, { "DES-OFB", "des-ofb", 8, 8 },
        { "DES-CBC", "des-cbc", 8, 8 }, { "DES-EDE", "des-ede3", 24, 0 }, { "DES-EDE3-CBC", "des-ede3-cbc", 24, 8 },
        { "DESEDE3CFB", "des-ede3-cfb", 24, 8 }, { "des-ede3-ofb", "des-ede3-ofb", 24, 8 },
        { "RC4", "rc4", 16, 0 }, { "RC2-CBC", "rc2-cbc", 16, 8 }, { "BF-CBC", "bf-cbc", 16, 8 },
        { "CAST5-CBC", "cast5-cbc", 16, 8 },
    };
    Runtime rt;
    Scratch scratch;
    std::string const key = "a short key";  // fitted: cut or padded with zeros
    std::string const iv = "iv";
    // These 56 bytes are a multiple of 8 but not of 16, so in CBC and ECB the padding is a full
    // extra block for DES and 8 bytes for AES.
    std::string const plain = "The quick brown fox jumps over the lazy dog, twice over.";
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::string fitted_key = key;
        // The 11-byte key gets five zero bytes for AES-128 and is cut to its first eight
        // characters for DES. This repeats on the openssl side what the built-in must do with the
        // unfitted key.
        fitted_key.resize(c.key_length, '\0');
        std::string fitted_iv = iv;
        // A length of 0 leaves an empty string, and so no -iv option. The built-in is still handed
        // the iv and has to ignore it for those ciphers.
        fitted_iv.resize(c.iv_length, '\0');
        std::string key_hex = hex_encode_bytes(fitted_key);
        std::string iv_hex = hex_encode_bytes(fitted_iv);

        auto sealed = call(rt, "cipher_encrypt", { pos(str(plain)), pos(str(c.name)), pos(str(key)), pos(str(iv)) });
        ASSERT_FALSE(sealed.is_error()) << sealed.error().message();
        scratch.write("in", sealed.value().text());
        ASSERT_TRUE(openssl_enc(scratch, c.command, true, key_hex, iv_hex));
        EXPECT_EQ(scratch.read("out"), plain);

        // The roles are swapped now, reusing the same two files; "out" is overwritten with
        // openssl's ciphertext.
        scratch.write("in", plain);
        ASSERT_TRUE(openssl_enc(scratch, c.command, false, key_hex, iv_hex));
        EXPECT_EQ(scratch.read("out"), sealed.value().text());
        auto opened = call(rt, "cipher_decrypt",
            { kw("data", Value::bytes(scratch.read("out"))), kw("cipher", str(c.name)), kw("key", str(key)), kw("iv", str(iv)) });
        ASSERT_FALSE(opened.is_error()) << opened.error().message();
        EXPECT_EQ(opened.value().text(), plain);
    }
}

TEST(CryptoGlobals, CipherShapes)
{
    Runtime rt;
    // Encrypts a fixed 16-byte text, so size differences between the calls come from the cipher.
    // Further arguments go after the key.
    auto enc = [&](std::string_view cipher, Value key, std::vector<EvaluatedArg> more = {}) {
        std::vector<EvaluatedArg> args { pos(str("0123456789abcdef")), pos(str(cipher)), pos(std::move(key)) };
        for (auto& m : more)
            args.push_back(std::move(m));
        auto result = call(rt, "cipher_encrypt", std::move(args));
        EXPECT_FALSE(result.is_error()) << result.error().message();
        return result.is_error() ? std::string() : result.value().text();
    };
    // The text fills a block exactly, and the padding then adds a whole second one: 16 + 16 = 32.
    EXPECT_EQ(enc("AES-128-CBC", str("sixteen byte key")).size(), 32u);
    // A short key is filled up with zero bytes: 5 characters and 11 zeros make the 16 that AES-128
    // takes.
    EXPECT_EQ(enc("aes-128-cbc", str("12345")), enc("AES128CBC", Value::bytes(std::string("12345") + std::string(11, '\0'))));
    // A long key is cut, so the 24 characters after the first 16 do not count.
    EXPECT_EQ(enc("Aes128Cbc", str(std::string(16, 'k') + std::string(24, 'x'))), enc("AES-128-CBC", str(std::string(16, 'k'))));
    EXPECT_EQ(enc("DES-EDE", str(std::string(24, 'q'))), enc("DES-EDE3", str(std::string(24, 'q'))));
    EXPECT_EQ(enc("DES-EDE3-ECB", str(std::string(24, 'q'))), enc("DESEDE", str(std::string(24, 'q'))));
    // Stream ciphers and the CFB and OFB modes add no padding, so 16 bytes stay 16.
    for (std::string_view stream : { "RC4", "AES-256-CFB", "AES-128-OFB", "DES-OFB", "DES-EDE3-CFB" })
        EXPECT_EQ(enc(stream, str("k")).size(), 16u) << stream;
    EXPECT_EQ(enc("AES-128-ECB", str("k"), { kw("iv", str("ignored")) }), enc("AES-128-ECB", str("k")));
    EXPECT_NE(enc("AES-128-CBC", str("k"), { kw("iv", str("other")) }), enc("AES-128-CBC", str("k")));

    // Pins the exact ciphertext when no iv is given. It can be a constant because the default iv
    // is not random.
    EXPECT_EQ(hex_encode_bytes(text_of(call(rt, "cipher_encrypt", { pos(str("hello")), pos(str("aes-128-cbc")), pos(str("k")) }))),
        "47500a2269b23abf7f7ae5d2bae2a5c1");
}

TEST(CryptoGlobals, BlowfishMatchesOpenssl)
{
    Runtime rt;
    auto bf = [&](std::string_view global, Value data, std::string seed) {
        auto result = call(rt, global, { pos(std::move(data)), pos(Value::string(std::move(seed))) });
        EXPECT_FALSE(result.is_error()) << result.error().message();
        return result.is_error() ? std::string() : result.value().text();
    };
    // Five bytes are padded to one 8-byte block, hence 16 hex digits.
    EXPECT_EQ(hex_encode_bytes(bf("encrypt_blowfish", str("hello"), "seed")), "c7b83d858541c0fe");
    EXPECT_EQ(bf("decrypt_blowfish", Value::bytes(bf("encrypt_blowfish", str("hello"), "seed")), "seed"), "hello");
    std::string seed56;
    // Yields 56 different characters, from "!" to "X", so that losing one of them changes the key.
    for (int i = 0; i < 56; ++i)
        seed56 += static_cast<char>('!' + i);
    // Seeds may have up to 112 characters, but those past the 56th do not change the result: 56 +
    // 44 = 100 characters encrypt like the first 56.
    EXPECT_EQ(bf("encrypt_blowfish", str("data"), seed56), bf("encryptblowfish", str("data"), seed56 + std::string(44, 'y')));
    // The 56th character still counts, so the cut must not come earlier.
    EXPECT_NE(bf("encrypt_blowfish", str("data"), seed56), bf("encrypt_blowfish", str("data"), seed56.substr(0, 55)));

    Scratch scratch;
    std::string const plain = "Blowfish interoperates with any standard implementation";
    std::string sealed = bf("encrypt_blowfish", str(plain), "0123456789abcdef");
    scratch.write("in", sealed);
    // The seed has 16 characters because openssl enc uses a 16-byte key for bf-cbc. The iv is
    // eight zero bytes written as hex, matching what the built-in uses.
    ASSERT_TRUE(openssl_enc(scratch, "bf-cbc", true, hex_encode_bytes("0123456789abcdef"), "0000000000000000"));
    EXPECT_EQ(scratch.read("out"), plain);
    scratch.write("in", plain);
    ASSERT_TRUE(openssl_enc(scratch, "bf-cbc", false, hex_encode_bytes("0123456789abcdef"), "0000000000000000"));
    EXPECT_EQ(scratch.read("out"), sealed);
}

TEST(CryptoGlobals, CipherList)
{
    Runtime rt;
    auto names = [&](std::vector<EvaluatedArg> args) {
        auto result = call(rt, "cipher_list", std::move(args));
        EXPECT_FALSE(result.is_error());
        std::vector<std::string> out;
        for (auto const& v : result.value().array_items())
            out.push_back(v.text());
        return out;
    };
    auto ciphers = names({});
    // The count and the three positions below pin the order of the list, so adding or moving a
    // cipher means updating them.
    ASSERT_EQ(ciphers.size(), 22u);
    EXPECT_EQ(ciphers.front(), "AES-128-CBC");
    EXPECT_EQ(ciphers[16], "DES-EDE");
    EXPECT_EQ(ciphers.back(), "CAST5-CBC");
    // SHA and SHA1 are both listed, although they name the same algorithm.
    EXPECT_EQ(names({ kw("digest", Value::boolean(true)) }),
        (std::vector<std::string> { "MD5", "SHA", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512" }));
    EXPECT_EQ(names({ kw("digest", Value::boolean(false)) }), ciphers);
    // Every listed cipher works: the legacy ones need the legacy provider in this program.
    for (auto const& name : ciphers) {
        auto result = call(rt, "cipher_encrypt", { pos(str("x")), pos(str(name)), pos(str("k")) });
        EXPECT_FALSE(result.is_error()) << name << ": " << result.error().message();
    }
}

TEST(CryptoGlobals, RandomData)
{
    Runtime rt;
    auto bytes = call(rt, "random_bytes");
    ASSERT_FALSE(bytes.is_error());
    // The default count is 16, which random_hex below returns as 32 digits.
    ASSERT_EQ(bytes.value().array_items().size(), 16u);
    for (auto const& b : bytes.value().array_items()) {
        // The conversion may yield nothing, so it is asserted before it is dereferenced.
        auto n = as_integer(b);
        ASSERT_TRUE(n);
        EXPECT_TRUE(*n >= 0 && *n <= 255);
    }
    EXPECT_TRUE(call(rt, "random_bytes", { pos(Value::small_integer(0)) }).value().array_items().empty());
    EXPECT_EQ(call(rt, "randombytes", { pos(Value::small_integer(1024)) }).value().array_items().size(), 1024u);
    EXPECT_EQ(text_of(call(rt, "random_hex")).size(), 32u);
    EXPECT_EQ(text_of(call(rt, "random_hex", { pos(Value::small_integer(0)) })), "");
    // The count is in bytes, and a byte takes two digits: 1024 gives 2048 characters.
    std::string big = text_of(call(rt, "randomhex", { kw("count", Value::small_integer(1024)) }));
    EXPECT_EQ(big.size(), 2048u);
    EXPECT_EQ(big.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text_of(call(rt, "random_hex", { kw("count", Value::small_integer(4)) })).size(), 8u);

    // The shape of a version 4 UUID: the third group starts with 4, and the two fixed variant bits
    // limit the first digit of the fourth group to 8, 9, a or b.
    std::regex const shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (std::string_view global : { "uuid", "uuidv4", "uuid_v4", "random_uuid", "randomuuid" }) {
        for (int i = 0; i < 50; ++i) {
            std::string id = text_of(call(rt, global, { pos(str("ignored")) }));
            EXPECT_TRUE(std::regex_match(id, shape)) << id;
            seen.insert(id);
        }
    }
    // Five spellings times 50 calls; a repeated id would leave the set smaller.
    EXPECT_EQ(seen.size(), 250u);
}

TEST(CryptoGlobals, RouterServesEveryName)
{
    Runtime rt;
    // Walks the table itself, so a new row is covered without a change here. A name has to be
    // known as a global and also be served by the crypto handler.
    for (Builtin const& row : crypto_globals()) {
        EXPECT_TRUE(global_name_exists(row.name)) << row.name;
        EXPECT_TRUE(crypto_handler_serves(row.name)) << row.name;
    }
    EXPECT_FALSE(crypto_handler_serves("sha3"));
    EXPECT_EQ(error_of(call(rt, "sha3", { pos(str("abc")) })), "unknown method `sha3`");
}

}

}
