#include "platform/ui/pasteboard.hpp"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

TEST(Pasteboard, QtClipboardHoldsTheLastTextSet) {
    const auto pasteboard = Pasteboard::general();
    EXPECT_EQ(pasteboard, Pasteboard::general());
    pasteboard->setString("first line\nsecond");
    EXPECT_EQ(pasteboard->string(), "first line\nsecond");
    pasteboard->setString("Grüße — 東京 🎙");
    EXPECT_EQ(pasteboard->string(), "Grüße — 東京 🎙");
}

TEST(Pasteboard, MemoryPasteboardCountsItsChanges) {
    MemoryPasteboard pasteboard;
    EXPECT_EQ(pasteboard.string(), std::nullopt);
    EXPECT_EQ(pasteboard.changeCount(), 0);
    pasteboard.setString("a");
    pasteboard.setString("a");
    EXPECT_EQ(pasteboard.string(), "a");
    EXPECT_EQ(pasteboard.changeCount(), 2);
}

}  // namespace
}  // namespace platform::ui
