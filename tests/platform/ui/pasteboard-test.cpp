/*
 * Runs the shared pasteboard and an in-memory one through the same kinds of call: set a string,
 * write one item, replace the whole content, then read back. The shared one merges several items
 * into one, while the in-memory one returns them as given. Both count changes, and the tests on
 * the shared one compare against a count read first, because earlier writes have already moved it.
 */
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

TEST(Pasteboard, QtClipboardKeepsOneItemOfEveryTypeWritten) {
    const auto pasteboard = Pasteboard::general();
    // The length is given because the data holds a zero byte, where a plain C string would end
    // after eight bytes.
    const std::string png("\x89PNG\r\n\x1a\n\0\x01", 10);
    const long before = pasteboard->changeCount();
    const long written = pasteboard->write({{"text/plain", "hi"}, {"image/png", png}, {"x-marker", ""}});
    EXPECT_EQ(written, before + 1);
    EXPECT_EQ(pasteboard->changeCount(), written);
    // A type without data is no data.
    EXPECT_EQ(pasteboard->items(), (std::vector<PasteboardItem>{{{"text/plain", "hi"}, {"image/png", png}}}));
    EXPECT_EQ(pasteboard->string(), "hi");

    // Two items become one with both types; where both have a type, the first one's data.
    pasteboard->replace({{{"text/html", "<b>a</b>"}, {"text/plain", "a"}}, {{"text/plain", "b"}, {"image/png", png}}});
    EXPECT_EQ(pasteboard->changeCount(), written + 1);
    EXPECT_EQ(pasteboard->items(),
              (std::vector<PasteboardItem>{{{"text/html", "<b>a</b>"}, {"text/plain", "a"}, {"image/png", png}}}));

    // Clearing counts as a change too, and leaves no string at all, not an empty one.
    pasteboard->replace({});
    EXPECT_EQ(pasteboard->changeCount(), written + 2);
    EXPECT_TRUE(pasteboard->items().empty());
    EXPECT_EQ(pasteboard->string(), std::nullopt);
}

TEST(Pasteboard, MemoryPasteboardKeepsItemsAndCountsItsChanges) {
    MemoryPasteboard pasteboard;
    EXPECT_EQ(pasteboard.string(), std::nullopt);
    EXPECT_EQ(pasteboard.changeCount(), 0);
    pasteboard.setString("a");
    pasteboard.setString("a");
    EXPECT_EQ(pasteboard.string(), "a");
    EXPECT_EQ(pasteboard.changeCount(), 2);
    const std::vector<PasteboardItem> two = {{{"text/rtf", "{a}"}, {"text/plain", "a"}}, {{"image/png", "p"}}};
    pasteboard.replace(two);
    EXPECT_EQ(pasteboard.items(), two);
    // Two strings and one replace make three changes, so this write returns 4.
    EXPECT_EQ(pasteboard.write({{"text/plain", "b"}}), 4);
    EXPECT_EQ(pasteboard.items().size(), 1u);
}

}  // namespace
}  // namespace platform::ui
