#pragma once
// The settings pane's small views, one look for every section and for the Personalize
// screen's cards: the section header, captions, the card surface, cards with an icon plate,
// cards that are one big switch, the status mark, the "Allow" pill and a model's download
// row.

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"
#include "transcription/model-catalogue.hpp"

namespace quillbay::settings {

// A download's share as a whole percentage, halves away from zero: "42%".
std::string percentText(double fraction);

// The settings' pill button: filled, not prominent, darkening when pressed; plain unless
// an accent is given.
platform::ui::View settingsPill(std::string title, std::function<void()> action,
                                std::optional<platform::ui::Color> accent = std::nullopt);
// A title followed by the outward arrow, for buttons that lead out of the application.
platform::ui::View outwardLabel(std::string title);

// The rounded card behind a view (corner 10, continuous), at the view's own size.
platform::ui::View settingsCard(platform::ui::View content);

struct SectionHeader {
    std::string title;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// A note that takes the width offered and as many lines as it needs.
struct Caption {
    std::string text;
    platform::ui::Color colour;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// The two colours of a card's icon plate.
struct PlateTone {
    enum class Kind { accent, neutral, dim };
    Kind kind = Kind::neutral;
    platform::ui::Color colour;  // the plate's fill, for accent
    static PlateTone accent(platform::ui::Color colour) { return {Kind::accent, colour}; }
    static PlateTone neutral() { return {}; }
    static PlateTone dim() { return {Kind::dim, {}}; }
    platform::ui::Color symbolTint() const;
    platform::ui::Color plateFill() const;
    bool operator==(const PlateTone&) const = default;
};

// What a card shows under its row, moved in under the title (none: nothing).
struct PlateDetail {
    platform::ui::View content;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// A card: the icon-plate row with its trailing controls, and the detail under it.
struct PlateCard {
    std::string icon;  // a symbol name
    PlateTone tone;
    std::string title;
    std::string subtitle;
    platform::ui::View trailing = {};
    platform::ui::View detail = {};
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// A card that is one big switch: the whole row flips isOn; disabled, it is dimmed, takes
// no clicks and never lights up under the pointer.
struct ToggleCard {
    std::string icon;
    PlateTone tone;
    std::string title;
    std::string subtitle;
    bool isOn = false;
    std::function<void(bool)> setOn = {};
    bool enabled = true;
    platform::ui::View detail = {};
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }

    static constexpr double disabledOpacity = 0.55;
    static constexpr double highlightSeconds = 0.12;
};

// A check and a short text that is never wrapped or cut.
struct StatusMark {
    std::string text;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// "Allow" with an outward arrow, a honey pill; its label names the permission and what to do.
struct AllowButton {
    std::string accessibilityLabel;
    std::function<void()> action;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// A model's title and detail, its failure when it failed, and what fits its state: the
// progress with its percentage, "Retry", "Download", or the downloaded mark.
struct ModelRow {
    std::string title;
    std::string detail;
    transcription::ModelState state;
    std::function<void()> onDownload;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay::settings
