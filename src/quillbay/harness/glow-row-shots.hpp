#pragma once
// The render harness's pictures of the glow-while-recording row, on and off.

#include <filesystem>
#include <string>
#include <variant>

#include "platform/ui/geometry.hpp"

namespace quillbay::harness {

struct GlowRowShot {
    std::string name;  // also the PNG file's name without ".png"
    bool on = false;
    static const GlowRowShot shots[2];  // on and off
};

struct GlowRowFailure {
    std::string message;
};

// Draws the row 454 pt wide on black in a 470 × 64 pt canvas at scale 2, opaque, over a
// defaults domain of its own holding the shot's flag, into file (written beside it first,
// then renamed over it); the drawing's size in points, or why it failed.
std::variant<platform::ui::Size, GlowRowFailure> drawGlowRow(const GlowRowShot& shot, const std::filesystem::path& file);

}  // namespace quillbay::harness
