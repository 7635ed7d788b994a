/*
 * Checks SHA-256 and SHA-1 against known values, and that a text fed in pieces hashes like the
 * whole.
 */
#include "platform/digest/digest.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Digest, KnownVectors) {
    EXPECT_EQ(lowercaseHex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(lowercaseHex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(lowercaseHex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, IncrementalMatchesWhole) {
    std::string text(100000, 'q');
    Digest digest(Digest::Algorithm::sha256);
    // 128 full pieces make 99456 bytes, so substr cuts the last one to 544.
    for (std::size_t i = 0; i < text.size(); i += 777) digest.update(std::string_view(text).substr(i, 777));
    auto whole = sha256(text);
    EXPECT_EQ(lowercaseHex(digest.finish()), lowercaseHex(whole));
}

}  // namespace
}  // namespace platform
