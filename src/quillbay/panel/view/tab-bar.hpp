#pragma once
// The row across the top of the open panel: one button per screen, a short hint after
// them, a mark on Settings when the store needs attention and, away from the recorder, the
// close button that folds the panel back into the notch (also on Escape). It keeps no
// state of its own: the island owns the selection and hears of clicks through onSelect.

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/view.hpp"
#include "quillbay/panel/model/presentation.hpp"

namespace quillbay {

struct TabBar {
    using Tab = PanelTab;

    Presentation::Mode selection = Presentation::Mode::recorder;
    std::string hint;  // empty: none
    std::vector<Tab> tabs;
    bool attention = false;  // the Settings tab needs attention
    std::function<void(Presentation::Mode)> onSelect;  // also for the selected tab

    // Counts the construction with the performance probe while it is enabled.
    TabBar(Presentation::Mode selection, std::string hint, std::vector<Tab> tabs, bool attention,
           std::function<void(Presentation::Mode)> onSelect);
    // onSelect is left out: a bar equal in all else keeps the action its body last took (the
    // island's is the same for the island's life), so that the bar runs again only when what
    // it shows changes.
    bool operator==(const TabBar& other) const {
        return selection == other.selection && hint == other.hint && tabs == other.tabs && attention == other.attention;
    }

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }

    static constexpr double tabWidth = 84;
    static constexpr double closeSize = 26.5;
    static constexpr double cornerRadius = 8;
};

// The close button of the tab bar: calls the environment's close action (the process-wide
// one when none is set); Escape presses it unless a text field owns Escape.
struct TabBarCloseButton {
    double size = TabBar::closeSize;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const TabBarCloseButton&) const = default;
};

}  // namespace quillbay
