/*
 * Ties an appearance callback to an identity on an empty view of no size: a changed identity
 * counts as a new view, whose appearance runs the action again.
 */
#include "quillbay/design/when-shown.hpp"

#include "platform/ui/state.hpp"

namespace quillbay {

using namespace platform::ui;

platform::ui::View WhenShown(std::string identity, std::function<void()> action) {
    return Component<std::string>("WhenShown", identity,
                                  [action = std::move(action)](const std::string&, ViewContext& context) {
                                      context.onAppear(action);
                                      return Fill(Shape::rectangle(), Color::clear()).frame(0, 0).accessibilityHidden();
                                  })
        .id(std::move(identity));
}

}  // namespace quillbay
