/*
 * Text is sorted into single plain names, relative paths made of such names, and neither.
 */
#include "platform/files/relative-path.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RelativePathTest, OnlyPlainNamesStayInsideTheirFolder) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool name, path;
    };
    // Each part between slashes must be a plain name, so an empty or ".." part anywhere spoils the
    // path, yet "..hidden" passes. The s suffix keeps the zero byte; without it the text would end
    // at "a" and be accepted.
    const Case cases[] = {
        {"Encoder.mlmodelc", true, true},
        {"v3/palettized/Sortformer_v2.1.mlmodelc", false, true},
        {"..", false, false},
        {".", false, false},
        {"", false, false},
        {"../weights", false, false},
        {"100ms/../../x", false, false},
        {"/etc/passwd", false, false},
        {"a//b", false, false},
        {"a/", false, false},
        {"..hidden", true, true},
        {"a\0b"s, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isPlainName(c.text), c.name);
        EXPECT_EQ(isPlainRelativePath(c.text), c.path);
    }
}

}  // namespace
}  // namespace platform
