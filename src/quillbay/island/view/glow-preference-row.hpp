#pragma once
// The settings row that shows and flips the glow-while-recording preference, and the
// render harness's drawing of it in either pose.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/ui/geometry.hpp"
#include "platform/ui/view.hpp"

namespace platform {
class UserDefaults;
}

namespace quillbay {

struct GlowPreferenceRow {
    // A harness pose: the row shows this value and ignores clicks; none in the application.
    std::optional<bool> posedOn;
    // Where the preference is kept (none: the standard defaults).
    std::shared_ptr<platform::UserDefaults> defaults;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const GlowPreferenceRow&) const = default;

    static constexpr double canvasWidth = 470;
    static constexpr double canvasHeight = 64;
    static constexpr double rowWidth = 454;
};

// The glow row's shots of the render harness.
struct GlowRowShot {
    std::string name;  // also the PNG file's name without ".png"
    bool on = false;
    static const GlowRowShot shots[2];  // on and off
};

struct GlowRowFailure {
    std::string message;
};

// Draws the posed row 454 pt wide on black in a 470 × 64 pt canvas at scale 2, opaque,
// into file (written beside it first, then renamed over it); the drawing's size in points,
// or why it failed.
std::variant<platform::ui::Size, GlowRowFailure> drawGlowRow(const GlowRowShot& shot, const std::filesystem::path& file);

}  // namespace quillbay
