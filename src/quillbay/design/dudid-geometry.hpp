#pragma once
// The measured screen the notch panel lives on: its name and frame, the camera housing's
// rectangle (or why there is none) and the menu bar's height, and the three body
// rectangles derived from them. Screen coordinates: points, y up, a rectangle's top edge
// is its maxY.

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json-value.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/screens.hpp"

namespace quillbay {

// A rectangle as {"x", "y", "w", "h"} for the diagnostics.
platform::JsonValue rectDict(const platform::ui::Rect& rect);

struct DudidGeometry {
    std::string screenName;
    platform::ui::Rect screenFrame;
    std::optional<platform::ui::Rect> dudidRect;  // the housing; none on a screen without one
    std::optional<std::string> fallbackReason;    // why there is none
    double menuBarHeight = 24;

    static DudidGeometry of(const platform::ui::Screen& screen);
    // The first listed screen with a housing, else the main one, else the first; none
    // without screens.
    static std::optional<platform::ui::Screen> preferredScreen(const std::vector<platform::ui::Screen>& screens);
    static std::optional<platform::ui::Screen> preferredScreen() { return preferredScreen(platform::ui::screens()); }

    bool hasDudid() const { return dudidRect.has_value(); }
    // The closed body; recording widens it for the recording tab beside the housing.
    platform::ui::Rect collapsedBody(bool recording) const;
    // Where the pointer counts as resting on the closed body.
    platform::ui::Rect collapsedFrame(bool recording) const;
    platform::ui::Rect expandedBody(double height, double minWidth) const;
    platform::JsonValue describedForDiagnostics() const;

    bool operator==(const DudidGeometry&) const = default;
};

}  // namespace quillbay
