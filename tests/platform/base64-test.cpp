#include "platform/text/base64.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Base64Test, UnknownCharactersAreSkipped) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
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

}  // namespace
}  // namespace platform
