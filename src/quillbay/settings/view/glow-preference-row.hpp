#pragma once
// The settings row that shows and flips the glow-while-recording preference.

#include <memory>

#include "platform/ui/view.hpp"

namespace platform {
class UserDefaults;
}

namespace quillbay {

struct GlowPreferenceRow {
    // Where the preference is kept (none: the standard defaults).
    std::shared_ptr<platform::UserDefaults> defaults;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const GlowPreferenceRow&) const = default;

    static constexpr double canvasWidth = 470;
    static constexpr double canvasHeight = 64;
    static constexpr double rowWidth = 454;
};

}  // namespace quillbay
