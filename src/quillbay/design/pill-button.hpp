#pragma once
// The standard text button's style: a rounded pill in one of four variants.

#include <optional>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct PillButton {
    enum class PressTreatment { darken, lighten };

    bool prominent = false;                     // the light, emphasised variant
    std::optional<platform::ui::Color> accent;  // wins over prominent when set
    bool filled = false;                        // with an accent: solid fill, dark text
    PressTreatment pressTreatment = PressTreatment::darken;

    struct Look {
        platform::ui::Color text;
        platform::ui::Color fill;
        platform::ui::Color veil;  // over the fill; clear without an accent or at rest
    };
    Look look(bool pressed) const;

    platform::ui::View body(const platform::ui::ButtonConfiguration& configuration) const;
    operator platform::ui::ButtonStyle() const;

    static constexpr double cornerRadius = 8;
    static constexpr double horizontalInset = 12;
    static constexpr double verticalInset = 6;
    static constexpr double disabledOpacity = 0.45;
};

}  // namespace quillbay
