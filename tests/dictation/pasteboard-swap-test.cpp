/*
 * Checks that dictated text takes the place of the pasteboard's items for a while and that they
 * come back afterwards, unless something else was written in between. The fake pasteboard counts
 * its writes; put() keeps the count of its own write in the pending swap, and restore() gets that
 * swap with the same pasteboard.
 */
#include "dictation/pasteboard-swap.hpp"

#include <gtest/gtest.h>

namespace dictation {
namespace {

// A pasteboard of several items, as the other platform has, that counts its writes.
class ItemsPasteboard final : public PasteboardAccess {
public:
    long changeCount() const override { return changes; }
    std::vector<PasteboardItemData> items() const override { return held; }
    long write(const PasteboardItemData& item) override {
        held = {item};
        return ++changes;
    }
    // Counts as a change too, like a write, though it hands back no count.
    void replace(const std::vector<PasteboardItemData>& items) override {
        held = items;
        ++changes;
    }

    std::vector<PasteboardItemData> held;
    // Starts away from zero, so the 41 expected below must come from the count that write()
    // returned.
    long changes = 40;
};

PasteboardItemData itemOf(std::map<std::string, std::string> types) { return {std::move(types)}; }

TEST(PasteboardSwap, TheTextSitsAloneMarkedTransientThenTheItemsComeBack) {
    // Several items with several types, an empty pasteboard, and an item without types must all
    // come back unchanged. The PNG bytes are given with their length, 10, as the string would
    // otherwise end at its first zero byte.
    const std::vector<std::vector<PasteboardItemData>> before = {
        {itemOf({{"public.rtf", "{\\rtf1 hi}"}, {"public.utf8-plain-text", "hi"}}),
         itemOf({{"public.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)}})},
        {},
        {itemOf({})},
    };
    for (const auto& items : before) {
        SCOPED_TRACE(items.size());
        ItemsPasteboard pasteboard;
        pasteboard.held = items;
        auto pending = PasteboardSwap::put("dictated words", pasteboard);
        EXPECT_EQ(pending.saved, items);
        EXPECT_EQ(pending.ours, 41);
        // Stops the test here on a wrong size, since the next check reads the first item.
        ASSERT_EQ(pasteboard.held.size(), 1u);
        EXPECT_EQ(pasteboard.held[0].types, (std::map<std::string, std::string>{
                                                {"public.utf8-plain-text", "dictated words"},
                                                {"org.nspasteboard.TransientType", ""}}));
        EXPECT_TRUE(PasteboardSwap::restore(pending, pasteboard));
        EXPECT_EQ(pasteboard.held, items);
    }
}

TEST(PasteboardSwap, AWriteDuringTheWaitIsKept) {
    ItemsPasteboard pasteboard;
    pasteboard.held = {itemOf({{"public.utf8-plain-text", "old"}})};
    auto pending = PasteboardSwap::put("new words", pasteboard);
    // Moves the count from 41 to 42 while the swap still holds 41, so the old text must not
    // overwrite the newer copy.
    pasteboard.write(itemOf({{"public.utf8-plain-text", "copied meanwhile"}}));
    EXPECT_FALSE(PasteboardSwap::restore(pending, pasteboard));
    ASSERT_EQ(pasteboard.held.size(), 1u);
    EXPECT_EQ(pasteboard.held[0].types.at("public.utf8-plain-text"), "copied meanwhile");
}

}  // namespace
}  // namespace dictation
