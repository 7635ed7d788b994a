#pragma once
// A view that swaps its content by fading: when the key changes, the content shown under
// the old key fades out on top of nothing while the new content fades in, both over the
// animation's curve. The first content shows at once, and so does every change while the
// view is drawn offscreen. The leaving content takes no input and is hidden from assistive
// technology.

#include <string>

#include "platform/ui/animation.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

platform::ui::View CrossFade(std::string key, platform::ui::View content, platform::ui::Animation animation,
                             platform::ui::Alignment alignment = {});

}  // namespace quillbay
