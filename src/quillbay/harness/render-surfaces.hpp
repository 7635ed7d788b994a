#pragma once
// The render run's pictures of the application's other surfaces: the walk-through steps,
// the Updates window and the identity header in a colour scheme, the menu-bar icon on a
// bar colour, the tray item as the desktop shows it, the logo tiles and their comparison
// with the reference artwork. Each writes one PNG and returns its size or why it failed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/environment.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/logo-mark.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/updates-shots.hpp"

namespace platform::ui {
class StatusItem;
}

namespace quillbay::harness {

// "dark" or "light", as folder and entry names spell the scheme.
std::string_view schemeName(platform::ui::ColorScheme scheme);

Drawn drawOnboarding(const OnboardingShot& shot, const std::filesystem::path& path);
// The shot's settings pane as wide as in the panel, fitted to its height, 16 points around
// it on black.
Drawn drawSettingsSheet(const Shot& shot, const std::filesystem::path& path);
// The Updates window's content posed for the shot, every action doing nothing.
platform::ui::View updatesShotView(const UpdatesShot& shot);
Drawn drawUpdates(const UpdatesShot& shot, platform::ui::ColorScheme scheme, const std::filesystem::path& path);
// The Use-with-AI window's content over the shot's model, every action doing nothing.
Drawn drawUseWithAI(const UseWithAIShot& shot, platform::ui::ColorScheme scheme, const std::filesystem::path& path);
Drawn drawIdentity(const IdentityShot& shot, platform::ui::ColorScheme scheme, const std::filesystem::path& path);

// The bar behind a menu-bar icon: grey 0.86 under a black mark, grey 0.16 under a white one.
enum class MenuBarIconTint { light, dark };
std::string_view tintName(MenuBarIconTint tint);
platform::ui::Color barColour(MenuBarIconTint tint);
platform::ui::Color markInk(MenuBarIconTint tint);

// The mark of the state over the bar, w × 14 points (w = crop width × 13 / crop height + 1)
// in pixels of w × scale and 14 × scale rounded up.
Drawn drawMenuBarIcon(LogoMark::State state, MenuBarIconTint tint, int scale, const std::filesystem::path& path);

// The tray item's icon in the slot the desktop's tray gives it.
struct RealButtonMeasurement {
    platform::ui::Size image;   // points of the icon set on the item
    platform::ui::Size button;  // points of the tray's slot
    std::vector<std::string> problems;
};
// The item's slot after the tray has had 0.05 s of events to lay it out; none where no
// tray shows the item.
std::optional<RealButtonMeasurement> measureRealButton(const platform::ui::StatusItem& item, LogoMark::State state);
// The icon centred over the bar colour in an image of the slot's size at scale 2.
Drawn drawRealButton(const RealButtonMeasurement& measured, LogoMark::State state, MenuBarIconTint tint,
                     const std::filesystem::path& path);
// The item's menu as the desktop draws it.
Drawn drawTrayMenu(const platform::ui::StatusItem& item, const std::filesystem::path& path);

// The tile padded by its margin: on black and opaque with one, transparent without.
Drawn drawLogoTile(const LogoTileShot& shot, const std::filesystem::path& path);
// "docs/assets/logo-256.png" or "../docs/assets/logo-256.png" from the working folder,
// whichever is a file first; none when neither is.
std::optional<std::filesystem::path> logoReferencePath();
// The artwork of logoReferencePath() read at side × side points; none when there is no
// file or it is no image.
struct LogoReference {
    std::filesystem::path path;
    platform::ui::Image image;
};
std::optional<LogoReference> loadLogoReference(double side, double scale);
// The reference artwork (a dashed outline without one), the dark tile and the light tile,
// side points square each, 32 apart, padded by 16 on black.
Drawn drawLogoComparison(double side, double scale, const std::optional<LogoReference>& reference,
                         const std::filesystem::path& path);

}  // namespace quillbay::harness
