#include "quillbay/dictation/model/caret-locator.hpp"

#include <gtest/gtest.h>

#include "platform/input/fake-accessibility.hpp"

namespace quillbay::dictation {
namespace {

using ::dictation::Anchor;
using ::dictation::PasswordFieldPolicy::Focus;
using platform::input::FakeAccessibility;
using platform::input::FakeAccessibleElement;
using platform::ui::Rect;

std::shared_ptr<FakeAccessibleElement> fieldWith(std::optional<Rect> caret, std::optional<Rect> bounds,
                                                 std::optional<std::string> role = std::string("text")) {
    auto element = std::make_shared<FakeAccessibleElement>();
    element->caret = caret;
    element->bounds = bounds;
    element->roleName = std::move(role);
    return element;
}

TEST(CaretLocator, AnchorsAtTheCaretElseTheFieldElseThePointer) {
    struct Case {
        const char* name;
        std::shared_ptr<FakeAccessibleElement> tracked;
        std::shared_ptr<FakeAccessibleElement> frontmostFocus;  // found by searching the frontmost application
        Anchor anchor;
    };
    const auto field = Rect(40, 200, 300, 24);
    const std::vector<Case> cases = {
        // A caret 100 points below the primary screen's top, 20 high, on a screen 1000 high.
        {"the caret", fieldWith(Rect(120, 100, 0, 20), field), nullptr, {Anchor::Kind::caret, Rect(120, 880, 0, 20)}},
        {"a caret of no height gives the field", fieldWith(Rect(120, 100, 2, 0), field), nullptr,
         {Anchor::Kind::element, Rect(40, 776, 300, 24)}},
        {"a field of no width gives the pointer", fieldWith(std::nullopt, Rect(40, 200, 0, 24)), nullptr,
         {Anchor::Kind::mouse, Rect(700, 300, 0, 0)}},
        {"no focus at all gives the pointer", nullptr, nullptr, {Anchor::Kind::mouse, Rect(700, 300, 0, 0)}},
        {"the frontmost application's focus when the tracker has none", nullptr, fieldWith(Rect(60, 500, 1, 16), field),
         {Anchor::Kind::caret, Rect(60, 484, 1, 16)}},
        // On a second screen the caret is flipped by the primary screen's height all the same.
        {"a caret on a second screen", fieldWith(Rect(1500, 1100, 0, 20), field), nullptr,
         {Anchor::Kind::caret, Rect(1500, -120, 0, 20)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto accessibility = std::make_shared<FakeAccessibility>();
        accessibility->tracked = c.tracked;
        accessibility->frontmost = 42;
        if (c.frontmostFocus) accessibility->byProcess[42] = c.frontmostFocus;
        CaretLocator::Effects effects{accessibility, [] { return 1000.0; }, [] { return platform::ui::Point{700, 300}; }};
        EXPECT_EQ(CaretLocator::anchor(effects), c.anchor);
    }
}

TEST(CaretLocator, TheFocusReadsAPasswordFieldAsTheSecureSubrole) {
    struct Case {
        const char* name;
        std::shared_ptr<FakeAccessibleElement> tracked;
        Focus focus;
    };
    const std::vector<Case> cases = {
        {"a line edit", fieldWith(std::nullopt, std::nullopt, "text"), Focus::field(std::nullopt)},
        {"a password field", fieldWith(std::nullopt, std::nullopt, "password text"), Focus::field("AXSecureTextField")},
        {"a role that cannot be read", fieldWith(std::nullopt, std::nullopt, std::nullopt), Focus::field(std::nullopt)},
        {"no focused element", nullptr, Focus::unreadable()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto accessibility = std::make_shared<FakeAccessibility>();
        accessibility->tracked = c.tracked;
        CaretLocator::Effects effects{accessibility, [] { return 1000.0; }, [] { return platform::ui::Point{}; }};
        EXPECT_EQ(CaretLocator::focus(effects), c.focus);
    }
}

// Without the accessibility bus the pill goes to the pointer and the password check rests
// on the keyboard grab: each is traced once, whichever copy of the effects asks; a bus that
// answers but has no focus to give traces nothing.
TEST(CaretLocator, AMissingBusIsTracedOnceForThePillAndOnceForPasswordFields) {
    auto accessibility = std::make_shared<FakeAccessibility>();
    accessibility->isReachable = false;
    std::vector<std::string> traced;
    CaretLocator::Effects effects{accessibility, [] { return 1000.0; }, [] { return platform::ui::Point{700, 300}; }};
    effects.trace = [&](const std::string& line) { traced.push_back(line); };
    const CaretLocator::Effects copy = effects;
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(CaretLocator::anchor(run ? copy : effects).kind, Anchor::Kind::mouse);
        EXPECT_EQ(CaretLocator::focus(run ? copy : effects), Focus::unreadable());
    }
    EXPECT_EQ(traced, (std::vector<std::string>{CaretLocator::pillWithoutBus, CaretLocator::passwordWithoutBus}));

    accessibility->isReachable = true;
    traced.clear();
    CaretLocator::Effects answering{accessibility, [] { return 1000.0; }, [] { return platform::ui::Point{}; }};
    answering.trace = [&](const std::string& line) { traced.push_back(line); };
    CaretLocator::anchor(answering);
    CaretLocator::focus(answering);
    EXPECT_TRUE(traced.empty());
}

}  // namespace
}  // namespace quillbay::dictation
