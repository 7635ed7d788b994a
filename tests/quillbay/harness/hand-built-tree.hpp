/*
 * Lets a test lay out an accessibility tree as nested calls that build parents around their
 * children, then wrap the root as the element type the walks take. Answers are read from public
 * fields at call time, so a field changed after building shows in the next query.
 */
#pragma once
// Accessibility trees built by hand for the walks' tests: objects that answer exactly what
// they are given.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillbay/harness/ax-element.hpp"

namespace testsupport {

using quillbay::harness::AXElement;
using quillbay::harness::AXObject;

// An object that answers exactly what it is given.
struct Fake : AXObject {
    std::optional<std::string> givenLabel, givenTitle, givenValue, givenRole, givenSubrole;
    std::optional<platform::ui::Rect> givenFrame;
    std::vector<std::shared_ptr<Fake>> kids;
    // False makes children() answer nothing at all, which differs from true with no kids: that
    // answers an empty list.
    bool answersChildren = true;
    bool window = false;
    std::optional<bool> pressAnswer;
    // Counts only presses that got an answer, true or false; mutable because press() is const.
    mutable int presses = 0;

    std::optional<std::string> label() const override { return givenLabel; }
    std::optional<std::string> title() const override { return givenTitle; }
    std::optional<std::string> value() const override { return givenValue; }
    std::optional<std::string> role() const override { return givenRole; }
    std::optional<std::string> subrole() const override { return givenSubrole; }
    std::optional<platform::ui::Rect> frame() const override { return givenFrame; }
    std::optional<std::vector<std::shared_ptr<const AXObject>>> children() const override {
        if (!answersChildren) return std::nullopt;
        // The range constructor converts each pointer to the const base type, and the copies share
        // ownership of the kids.
        return std::vector<std::shared_ptr<const AXObject>>(kids.begin(), kids.end());
    }
    std::optional<bool> press() const override {
        if (!pressAnswer) return std::nullopt;
        ++presses;
        return pressAnswer;
    }
    bool isWindow() const override { return window; }
};

inline std::shared_ptr<Fake> node(std::string role, std::string label = "", std::optional<platform::ui::Rect> frame = std::nullopt,
                           std::vector<std::shared_ptr<Fake>> kids = {}) {
    auto fake = std::make_shared<Fake>();
    fake->givenRole = std::move(role);
    // An empty label stays absent; for a label that is present but empty, set givenLabel
    // afterwards.
    if (!label.empty()) fake->givenLabel = std::move(label);
    fake->givenFrame = frame;
    fake->kids = std::move(kids);
    return fake;
}

inline AXElement element(std::shared_ptr<Fake> fake) { return AXElement(std::move(fake)); }

}  // namespace testsupport
