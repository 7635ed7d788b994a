#include "quillbay/design/speaker-name-editor.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "platform/ui/pasteboard.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// An editor whose saves and clears are written down.
struct EditorProbe {
    std::vector<std::string> saved;
    int cleared = 0;

    SpeakerNameEditor editor(std::string initial, std::vector<std::string> suggestions, bool canClear) {
        SpeakerNameEditor made;
        made.heading = "Name Speaker 2";
        made.placeholder = "Speaker 2";
        made.initial = std::move(initial);
        made.suggestions = std::move(suggestions);
        made.canClear = canClear;
        made.onSave = [this](const std::string& name) { saved.push_back(name); };
        made.onClear = [this] { ++cleared; };
        made.pasteboard = std::make_shared<MemoryPasteboard>();
        return made;
    }
};

const AccessibilityNode* editorField(const AccessibilityNode& node) {
    if (node.role == AccessibilityRole::textField) return &node;
    for (const auto& child : node.children)
        if (const auto* found = editorField(child)) return found;
    return nullptr;
}

void editorClick(ViewHost& host, const std::string& label) {
    const auto tree = host.accessibilityTree();
    const auto* node = tree.find(label);
    ASSERT_TRUE(node) << label;
    host.pointerPressed({node->frame.midX(), node->frame.midY()});
    host.pointerReleased({node->frame.midX(), node->frame.midY()});
}

TEST(SpeakerNameEditor, OpensOnTheInitialNameWithTheFocusInTheField) {
    EditorProbe probe;
    ViewHost host(probe.editor("Ada", {}, true), {240, 160});
    host.update();
    EXPECT_TRUE(host.editingText());
    const auto tree = host.accessibilityTree();
    const auto* field = editorField(tree);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->label, "Name Speaker 2");
    EXPECT_EQ(field->value, "Ada");
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("speaker-name-editor-named"));

    // Typing goes into the draft; blanks reach the host untrimmed; Return saves.
    host.keyPressed(KeyPress{Key::space, " "});
    host.keyPressed(KeyPress{Key::other, "L"});
    host.keyPressed(KeyPress{Key::space, " "});
    host.keyPressed(KeyPress{Key::enter, ""});
    EXPECT_EQ(probe.saved, (std::vector<std::string>{"Ada L "}));
    editorClick(host, "Save");
    EXPECT_EQ(probe.saved.back(), "Ada L ");
    editorClick(host, "Clear");
    EXPECT_EQ(probe.cleared, 1);
    EXPECT_EQ(probe.saved.size(), 2u);  // Clear passes no draft
}

TEST(SpeakerNameEditor, OffersTheFirstSixSuggestionsAndSavesOneAtOnce) {
    EditorProbe probe;
    const std::vector<std::string> names{"Hugo", "Bea", "Cy", "Dot", "Eli", "Fay", "Gus", "Ada"};
    ViewHost host(probe.editor("", names, false), {240, 320});
    host.update();
    const auto tree = host.accessibilityTree();
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(tree.find(names[i]) != nullptr, i < 6) << names[i];
    EXPECT_FALSE(tree.find("Clear"));
    ASSERT_TRUE(tree.find("Save"));
    // Save stays at the trailing edge without Clear.
    EXPECT_NEAR(tree.find("Save")->frame.maxX(), 240 - 12, 1);
    // The fields' order is the host's: Hugo above Bea.
    EXPECT_LT(tree.find("Hugo")->frame.y, tree.find("Bea")->frame.y);
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("speaker-name-editor-suggestions"));

    host.keyPressed(KeyPress{Key::other, "typed"});
    editorClick(host, "Dot");
    EXPECT_EQ(probe.saved, (std::vector<std::string>{"Dot"}));

    // An empty field saves the empty text.
    EditorProbe empty;
    ViewHost blank(empty.editor("", {}, false), {240, 120});
    editorClick(blank, "Save");
    blank.keyPressed(KeyPress{Key::enter, ""});
    EXPECT_EQ(empty.saved, (std::vector<std::string>{"", ""}));
}

TEST(SpeakerEditing, EqualWhenTheSameEditorIsOpen) {
    EXPECT_EQ(SpeakerEditing::newSpeaker(), SpeakerEditing::newSpeaker());
    EXPECT_EQ(SpeakerEditing::rename(2), SpeakerEditing::rename(2));
    EXPECT_NE(SpeakerEditing::rename(2), SpeakerEditing::rename(3));
    EXPECT_NE(SpeakerEditing::rename(0), SpeakerEditing::newSpeaker());
}

}  // namespace
}  // namespace quillbay
