#pragma once
// The view the notch panel hosts: the body outline followed at every frame of a running
// transition, the panel surface, the open panel's tab bar and tab content (each tab built
// on its first visit and kept), the collapsed capsule of a screen without a housing, the
// recording tab beside one, the drop target for audio files and the panel's menu.

#include <vector>

#include "platform/ui/font.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/island/view/island-inputs.hpp"

namespace quillbay {

// The ease-out of the panel surface's fade once the body has landed.
inline constexpr double surfaceFadeSeconds = 0.15;

platform::ui::View IslandView(IslandModels models, IslandCallbacks callbacks, IslandMenuActions menu);

// The fonts the open panel's first screen sets its text in, with no recording running.
std::vector<platform::ui::Font> islandOpeningFonts();

}  // namespace quillbay
