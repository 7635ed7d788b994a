/*
 * Checks two Base64 decoders and the encoder with tables of text and bytes. The lenient decoder
 * skips characters outside the alphabet; the strict one refuses them, and both answer nullopt for
 * input they cannot decode.
 */
#include "platform/text/base64.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Base64Test, UnknownCharactersAreSkipped) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // A lone T carries 6 bits, too few for a byte, hence nullopt. The last row covers the values
    // 62 and 63.
    const Case cases[] = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},
        {"TW\nFu\r\n TW E=", std::string("ManMa")},
        {"T", std::nullopt},
        {"TWFuT", std::nullopt},
        {"/+/+", std::string("\xff\xef\xfe", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeBase64IgnoringUnknownCharacters(c.text), c.bytes);
    }
}

TEST(Base64Test, StrictFormRoundTripsTheRfcVectorsAndRefusesAnythingElse) {
    // RFC 4648, section 10.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(encodeBase64(bytes), text);
        EXPECT_EQ(decodeBase64(text), bytes);
    }
    // Covers short, excessive and misplaced padding, whitespace, and a character from the URL-safe
    // alphabet.
    for (const char* refused : {"Zg=", "Zg=a", "Z===", "=Zg=", "Zm9v\n", "Zm 9", "Zm9v====", "Zm-v"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(decodeBase64(refused), std::nullopt);
    }
}

}  // namespace
}  // namespace platform
