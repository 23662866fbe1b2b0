/*
 * Checks the digest functions against fixed reference digests and then against each other. The
 * one-shot md5_string() overloads are compared with known hexadecimal strings, and the incremental
 * MD5_STATE path is compared with the one-shot result, so the last test relies on the first two
 * for the digests being right.
 */
#include "lib/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5_string(std::string(c.in)), c.digest) << c.in;
    }
}

TEST(Md5, LongAndBinaryInputs) {
    EXPECT_EQ(md5_string(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
    // The count constructor is needed, since a C string of NUL bytes would have length 0. The case
    // shows that the length argument ends the input, not a terminator.
    std::string zeros(3, '\0');
    EXPECT_EQ(md5_string(reinterpret_cast<const unsigned char*>(zeros.data()), zeros.size()),
              "693e9af84d3dfcc71e640e005bdc5e2e");
}

// Padding crosses a block boundary at 56 bytes; pieces of every size must
// give the one-shot digest.
TEST(Md5, IncrementalMatchesOneShot) {
    std::string data;
    // Since 7 is odd, i * 7 + 3 modulo 256 takes each byte value once in 256 steps, so 300 bytes
    // include NUL and high bytes.
    for (int i = 0; i < 300; i++) data += static_cast<char>(i * 7 + 3);
    // 55 bytes plus one padding byte and the 8-byte length fill a 64-byte block exactly; 56 spills
    // into a second. 119 and 120 repeat this one block later.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
        std::string part = data.substr(0, len);
        std::string expect = md5_string(part);
        ASSERT_EQ(expect.size(), 32u);
        for (size_t piece : {1u, 3u, 17u, 64u}) {
            MD5_STATE st;
            for (size_t off = 0; off < len; off += piece) {
                st.update(part.data() + off, std::min(piece, len - off));
            }
            uint8_t digest[16];
            st.finish(digest);
            char hex[33];
            // Each call writes two digits and a NUL that the next call overwrites; the last NUL
            // lands in hex[32].
            for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            EXPECT_EQ(std::string(hex), expect) << len << "/" << piece;
        }
    }
}

}  // namespace
