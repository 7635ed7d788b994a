#pragma once
// What the Use-with-AI window is drawn from: the full-width row that lists an app or a
// mode, the small tag inside it, the card surface, the notice card, the keyboard side of
// every control, the scroll region, and the app and glyph plates. They hold no state but a
// row's hover and never act themselves: every press ends in the callback they are given.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/ai/model/installed-ai-apps.hpp"
#include "quillbay/ai/view/use-with-ai-view.hpp"

namespace quillbay {

struct ChoiceRow {
    bool current = false;  // the user's current choice
    std::string spoken;    // read as the row's label
    std::string hint;
    std::function<void()> action;
    platform::ui::View plate;
    std::vector<platform::ui::View> words;  // the text lines, top to bottom

    struct RowStyle {
        bool current = false;
        bool hovering = false;
        platform::ui::Color fill(bool pressed) const;
        platform::ui::Color edge() const;
    };

    static constexpr double cornerRadius = 10;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

// A capsule label that never wraps, shrinks or truncates.
struct Tag {
    std::string text;
    std::optional<std::string> symbol;
    platform::ui::Color tint;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

// The rounded card behind the steps and the no-apps sentence.
platform::ui::View CardSurface();

// The notice's glyph and text on its wash; the sentence alone is read out.
struct AINoticeCard {
    UseWithAIView::Notice notice;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

// A control of the window bound to its focus state: reached by Tab, pressed by Space, and
// ringed while it has the focus and the user moves by keyboard. Linux has no full keyboard
// access setting, so every control is made focusable. Focus the pointer gave is let go.
struct AIOperable {
    using Control = UseWithAIView::Control;
    Control control;
    platform::ui::State<std::optional<Control>> focus;
    bool ringVisible = false;
    double cornerRadius = 8;
    std::function<void()> perform;

    platform::ui::View modify(platform::ui::View content, bool isButton = true) const;
};

// The region that scrolls the header and the step's body: the content across its width,
// at least as tall as the region and top-aligned; offscreen one static frame of the region,
// taller content cut at its bottom.
platform::ui::View AIScrollRegion(platform::ui::View content, bool offscreen, double regionHeight);

// A symbol on a rounded square of the tint.
struct GlyphPlate {
    std::string symbol;
    platform::ui::Color tint;
    double size = 44;

    static double cornerRadius(double size);
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

// The installed app's icon, else the app's glyph plate.
struct AIAppPlate {
    AIApp app;
    std::optional<InstalledAIApp> installed;
    double size = 44;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

}  // namespace quillbay
