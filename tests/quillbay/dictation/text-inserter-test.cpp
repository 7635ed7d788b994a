#include "quillbay/dictation/model/text-inserter.hpp"

#include <gtest/gtest.h>

#include "dictation/paste-key.hpp"
#include "platform/input/fake-accessibility.hpp"
#include "platform/input/fake-keyboard.hpp"
#include "platform/ui/pasteboard.hpp"
#include "quillbay/dictation/model/general-pasteboard.hpp"

namespace quillbay::dictation {
namespace {

using platform::ui::PasteboardItem;
using Result = TextInserter::Result;

// Members are destroyed from the bottom up, so the inserter goes before the queue it was given as
// a raw pointer. A rig must also stay where it is, because insert hands out a callback holding
// this.
struct InserterRig {
    platform::MainQueue queue;
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<platform::ui::MemoryPasteboard> clipboard = std::make_shared<platform::ui::MemoryPasteboard>();
    std::shared_ptr<platform::ui::MemoryPasteboard> selection = std::make_shared<platform::ui::MemoryPasteboard>();
    std::shared_ptr<platform::input::FakeKeyboard> keyboard = std::make_shared<platform::input::FakeKeyboard>();
    std::shared_ptr<platform::input::FakeAccessibility> accessibility = std::make_shared<platform::input::FakeAccessibility>();
    std::shared_ptr<platform::input::FakeAccessibleElement> focused = std::make_shared<platform::input::FakeAccessibleElement>();
    std::unique_ptr<TextInserter> inserter;
    std::optional<Result> result;

    InserterRig() {
        focused->roleName = "text";
        accessibility->tracked = focused;
        // Two keys type v here, 55 and 61, and the tests expect the chord on 55. Key 118 is what
        // the Insert keysym resolves to, for xterm.
        keyboard->layout = {{38, "a"}, {55, "v"}, {61, "v"}};
        keyboard->keyCodes = {{::dictation::PasteKey::insertKeysym, 118}};
        TextInserter::Effects effects;
        effects.pasteboard = std::make_shared<GeneralPasteboard>(clipboard);
        effects.selection = std::make_shared<GeneralPasteboard>(selection);
        effects.keyboard = keyboard;
        effects.locator = {accessibility, [] { return 1000.0; }, [] { return platform::ui::Point{}; }};
        effects.queue = &queue;
        effects.scheduler = scheduler;
        inserter = std::make_unique<TextInserter>(effects);
    }

    void insert(const std::string& text) {
        inserter->insert(text, [this](Result r) { result = r; });
    }
    // Time first, then the queue: work that a due timer posts to the queue is run within the same
    // wait.
    void wait(double seconds) {
        scheduler->advance(platform::Scheduler::seconds(seconds));
        queue.runPending();
    }
};

TEST(TextInserter, PastesTheTextAloneThenPutsTheUsersItemsBack) {
    // The first round has one item with three types, one of them binary, which must come back
    // whole. The second starts from an empty clipboard, which must end empty again and not keep
    // the dictated text.
    for (std::vector<PasteboardItem> before :
         {std::vector<PasteboardItem>{{{"text/html", "<i>mine</i>"}, {"text/plain", "mine"}, {"image/png", "\x89PNG"}}},
          std::vector<PasteboardItem>{}}) {
        SCOPED_TRACE(before.size());
        InserterRig rig;
        rig.clipboard->replace(before);
        // The application reads the pasteboard when the chord arrives.
        std::vector<PasteboardItem> read;
        rig.keyboard->onChord = [&](std::uint32_t) { read = rig.clipboard->items(); };
        // Text of two spaces is still pasted; it is not treated as empty.
        rig.insert("  ");
        EXPECT_EQ(rig.keyboard->chords, std::vector<std::uint32_t>{55});
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0], (PasteboardItem{{"text/plain;charset=utf-8", "  "},
                                           {"text/plain", "  "},
                                           {"org.nspasteboard.TransientType", ""},
                                           {"x-kde-passwordManagerHint", "secret"}}));
        // Nothing is reported at 0.39 seconds; the next 0.01 completes the 0.4 after which the
        // items return.
        rig.wait(0.39);
        EXPECT_FALSE(rig.result);
        rig.wait(0.01);
        EXPECT_EQ(rig.result, Result::pasted);
        EXPECT_EQ(rig.clipboard->items(), before);
    }
}

TEST(TextInserter, ACopyDuringTheWaitIsKept) {
    InserterRig rig;
    rig.clipboard->setString("old");
    rig.insert("dictated");
    // This copy replaces the dictated text before the 0.4 seconds are up. Putting "old" back would
    // destroy it, so that step is skipped, while the result is still pasted.
    rig.clipboard->setString("copied meanwhile");
    rig.wait(0.4);
    EXPECT_EQ(rig.result, Result::pasted);
    EXPECT_EQ(rig.clipboard->string(), "copied meanwhile");
}

TEST(TextInserter, RefusesPasswordFieldsAndTouchesNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> role;  // none: no focused element at all
        bool keyboardGrabbed;
        std::string text;
        Result result;
        std::vector<std::string> windowClass = {};
    };
    // A grabbed keyboard or a browser window leads to a refusal only when no focused element is
    // found; where a role such as "text" or "entry" is known, the text is pasted. A missing
    // element alone, with a free keyboard and no browser, does not refuse either.
    const std::vector<Case> cases = {
        {"nothing to type", std::string("text"), false, "", Result::empty},
        {"a password field", std::string("password text"), false, "secret", Result::passwordField},
        {"no focus while another client holds the keyboard", std::nullopt, true, "x", Result::passwordField},
        {"a plain field while another client holds the keyboard", std::string("text"), true, "x", Result::pasted},
        {"no focus and a free keyboard", std::nullopt, false, "x", Result::pasted},
        {"a browser's field that reads as nothing", std::nullopt, false, "x", Result::passwordField, {"Navigator", "firefox"}},
        {"a browser's text input", std::string("entry"), false, "x", Result::pasted, {"chromium", "Chromium"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InserterRig rig;
        if (c.role)
            rig.focused->roleName = c.role;
        else
            rig.accessibility->tracked = nullptr;
        rig.keyboard->grabbed = c.keyboardGrabbed;
        rig.keyboard->windowClass = c.windowClass;
        rig.clipboard->setString("mine");
        // Asked before insert, and it must agree with what insert then does. For the empty text it
        // is false, as the field itself is plain.
        EXPECT_EQ(rig.inserter->intoPasswordField(), c.result == Result::passwordField);
        rig.insert(c.text);
        rig.wait(0.4);
        EXPECT_EQ(rig.result, c.result);
        const bool touched = c.result == Result::pasted;
        EXPECT_EQ(rig.keyboard->chords.size(), touched ? 1u : 0u);
        // The string ends as "mine" either way, so the change count tells the cases apart:
        // setString makes 1, placing the text 2, putting "mine" back 3. A refused insert leaves it
        // at 1.
        EXPECT_EQ(rig.clipboard->changeCount(), touched ? 3 : 1);
        EXPECT_EQ(rig.clipboard->string(), "mine");
    }
}

// A terminal takes Control-Shift-V from the clipboard; xterm takes Shift-Insert from the
// primary selection, which is put back afterwards like the clipboard (unless someone
// selected something meanwhile); other applications never see the selection touched.
TEST(TextInserter, TerminalsGetTheirOwnChordAndXtermTheSelectionToo) {
    using Chord = platform::input::Keyboard::Chord;
    struct Case {
        const char* name;
        std::string role;
        std::vector<std::string> windowClass;
        std::uint32_t key;
        Chord chord;
        bool selection;
    };
    // In the konsole row the role is "filler", so only the window class can show that it is a
    // terminal. Xterm has the same role but needs another key and chord.
    const std::vector<Case> cases = {
        {"a text field", "text", {"gedit", "Gedit"}, 55, Chord::control, false},
        {"a terminal widget", "terminal", {"tilix", "Tilix"}, 55, Chord::controlShift, false},
        {"konsole without a role", "filler", {"konsole", "konsole"}, 55, Chord::controlShift, false},
        {"xterm", "filler", {"xterm", "XTerm"}, 118, Chord::shift, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InserterRig rig;
        rig.focused->roleName = c.role;
        rig.keyboard->windowClass = c.windowClass;
        rig.clipboard->setString("mine");
        rig.selection->setString("selected");
        std::optional<std::string> pastedFrom;
        // Reads while the chord is being sent, from the pasteboard this application pastes from;
        // after the wait it would hold "mine" or "selected" again.
        rig.keyboard->onChord = [&](std::uint32_t) {
            pastedFrom = (c.selection ? rig.selection : rig.clipboard)->string();
        };
        rig.insert("hello there");
        EXPECT_EQ(rig.keyboard->chords, std::vector<std::uint32_t>{c.key});
        EXPECT_EQ(rig.keyboard->modifiers, std::vector<Chord>{c.chord});
        EXPECT_EQ(pastedFrom, "hello there");
        // Counted before the wait: 1 is the setString above, 2 the dictated text placed for xterm.
        EXPECT_EQ(rig.selection->changeCount(), c.selection ? 2 : 1);
        rig.wait(0.4);
        EXPECT_EQ(rig.result, Result::pasted);
        EXPECT_EQ(rig.clipboard->string(), "mine");
        EXPECT_EQ(rig.selection->string(), "selected");
    }

    InserterRig selecting;
    selecting.keyboard->windowClass = {"xterm", "XTerm"};
    selecting.selection->setString("old");
    selecting.insert("dictated");
    selecting.selection->setString("selected meanwhile");
    selecting.wait(0.4);
    EXPECT_EQ(selecting.selection->string(), "selected meanwhile");

    // No Insert key in the keymap: xterm still gets the ordinary chord.
    InserterRig noInsert;
    noInsert.keyboard->windowClass = {"xterm", "XTerm"};
    // With no key code for Insert, the choice falls back to key 55 with plain Control, not the
    // Control-Shift of the other terminals.
    noInsert.keyboard->keyCodes.clear();
    noInsert.insert("x");
    EXPECT_EQ(noInsert.keyboard->chords, std::vector<std::uint32_t>{55});
    EXPECT_EQ(noInsert.keyboard->modifiers, std::vector<Chord>{Chord::control});
}

TEST(TextInserter, PastesWithTheAnsiKeyWhenNoKeyTypesV) {
    InserterRig rig;
    // With an empty layout the search for a key that types v finds nothing, so the fixed ansiV
    // code is sent instead of no chord at all.
    rig.keyboard->layout = {};
    rig.insert("x");
    EXPECT_EQ(rig.keyboard->chords, std::vector<std::uint32_t>{::dictation::PasteKey::ansiV});
}

}  // namespace
}  // namespace quillbay::dictation
