#pragma once
// The accessibility bus in memory, for tests: elements whose answers the test sets.

#include <map>

#include "platform/input/accessibility.hpp"

namespace platform::input {

class FakeAccessibleElement final : public AccessibleElement {
public:
    std::optional<ui::Rect> caretRect() override { return caret; }
    std::optional<ui::Rect> frame() override { return bounds; }
    std::optional<std::string> role() override { return roleName; }

    std::optional<ui::Rect> caret;
    std::optional<ui::Rect> bounds;
    std::optional<std::string> roleName;
};

class FakeAccessibility final : public Accessibility {
public:
    bool reachable() override { return isReachable; }
    std::shared_ptr<AccessibleElement> focusedElement() override { return tracked; }
    std::shared_ptr<AccessibleElement> focusedElement(int processId) override {
        auto found = byProcess.find(processId);
        return found == byProcess.end() ? nullptr : found->second;
    }
    std::optional<int> frontmostProcess() override { return frontmost; }

    bool isReachable = true;
    std::shared_ptr<AccessibleElement> tracked;  // what the focus tracker holds
    std::map<int, std::shared_ptr<AccessibleElement>> byProcess;  // what a search of each application finds
    std::optional<int> frontmost;
};

}  // namespace platform::input
