#pragma once
// Passes 2 to 11 of the render run, after the panel pass: the settings sheets, the
// walk-through steps, the glow rows, the Updates and Use-with-AI windows in both schemes, the menu-bar icons,
// the tray item, the logo tiles and their comparison, and the identity header in both
// schemes. Each adds its pictures, failures and states to the record; none stops the run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillbay/harness/render-run.hpp"

namespace quillbay::harness {

// Every settings-tab shot of the panel list once more as a sheet, in sheet/; it adds no
// states (the panel pass counted the shots).
void settingsSheetPass(RenderRecord& record);
void onboardingPass(RenderRecord& record);
void glowRowPass(RenderRecord& record);
void updatesPass(RenderRecord& record);
void useWithAIPass(RenderRecord& record);
void menuBarIconPass(RenderRecord& record);
// The shell's real tray item in each state. Where the desktop shows it, its slot is
// measured and the icon drawn in it; without a tray the icon and its menu are drawn as
// images and the record notes that no tray is present.
void trayPass(RenderRecord& record);
void logoTilePass(RenderRecord& record);
void logoComparisonPass(RenderRecord& record);
void identityPass(RenderRecord& record);
// All of them, in that order.
void secondaryPasses(RenderRecord& record);

// The two schemes of one state must be the same bytes: the window draws with its own
// palette only. Compares what this run encoded, and only when both schemes drew.
std::optional<std::string> schemeComparison(const std::string& name, const Drawn& dark, const Drawn& light,
                                            std::string_view window, std::string_view palette);

}  // namespace quillbay::harness
