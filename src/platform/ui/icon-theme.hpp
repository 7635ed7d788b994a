#pragma once
// Whether the desktop's icon theme holds an icon of a name, found as the freedesktop icon
// theme rules find it: the theme's index lists its folders and the themes it inherits,
// hicolor comes last, and an icon outside any theme lies in a root or the unthemed
// folders. Only files are looked at, through the theme's icon cache where it is current;
// nothing is loaded.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

struct IconThemeSearch {
    std::vector<std::filesystem::path> roots;  // folders holding one folder per theme
    std::string theme;  // the desktop's theme
    std::string fallbackTheme;  // used where theme has no index; empty for none
    std::vector<std::filesystem::path> unthemed;  // folders of icons outside any theme

    // The theme and folders Qt's platform theme names for this desktop.
    static IconThemeSearch current();

    bool operator==(const IconThemeSearch&) const = default;
};

// The extensions an icon theme's files carry, in the rules' order.
inline constexpr std::string_view iconFileExtensions[] = {".png", ".svg", ".xpm"};

bool themeHasIcon(const IconThemeSearch& search, std::string_view name);

}  // namespace platform::ui
