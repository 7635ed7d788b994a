#pragma once
// The two parts of the Use-with-AI window that change with the step: the body under the
// header and the footer's buttons. Used by the window's view alone.

#include <functional>
#include <optional>
#include <vector>

#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/ai/model/use-with-ai-model.hpp"
#include "quillbay/ai/view/use-with-ai-view.hpp"

namespace quillbay {

// What every control of the window is made with.
struct UseWithAIControls {
    const UseWithAIModel& model;
    std::function<void(UseWithAIView::Action)> onAction;
    platform::ui::State<std::optional<UseWithAIView::Control>> focus;
    bool keyboard = false;  // the window's FocusVisibility: rings show, focus stays

    // A callback that sends the action.
    std::function<void()> send(UseWithAIView::Action action) const;
};

platform::ui::View UseWithAIStepContent(const UseWithAIControls& controls);
std::vector<platform::ui::View> UseWithAIFooter(const UseWithAIControls& controls);

}  // namespace quillbay
