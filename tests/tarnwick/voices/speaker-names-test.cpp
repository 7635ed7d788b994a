#include "tarnwick/voices/speaker-names.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(SpeakerNames, NormalizedKeepsNumberedNonBlankNamesTrimmed) {
    SpeakerNames::Map names{{0, "Zero"}, {-1, "Minus"}, {1, " \t\xC2\xA0"}, {2, " Bob \n"}, {3, "\xE2\x80\xA8" "Ann Lee\xE3\x80\x80"}};
    SpeakerNames::Map expected{{2, "Bob"}, {3, "Ann Lee"}};
    EXPECT_EQ(SpeakerNames::normalized(names), expected);
    EXPECT_EQ(names.size(), 5u);  // the argument is left alone
}

}  // namespace
}  // namespace tarnwick
