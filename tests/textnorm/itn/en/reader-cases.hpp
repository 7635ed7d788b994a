#pragma once
// A table of texts and what a recogniser writes for each (none: refused).

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::testing {

struct TextCase {
    std::string text;
    std::optional<std::string> expected;
};

template <typename Recogniser>
void expectWritten(Recogniser recogniser, std::initializer_list<TextCase> cases) {
    for (const TextCase& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(recogniser(c.text), c.expected);
    }
}

}  // namespace textnorm::testing
