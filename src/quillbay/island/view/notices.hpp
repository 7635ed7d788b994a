#pragma once
// The panel's one line about updates and the small tinted views around it: the notice card
// (glyph, text, controls) and the advice paragraph with its dot.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/design/accent-badge.hpp"
#include "updates/panel-notice.hpp"

namespace quillbay {

struct NoticeCard {
    std::string text;
    platform::ui::Color tint;
    std::string glyph;  // a symbol name
    std::function<platform::ui::View()> controls;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    static constexpr int lineLimit = 6;
};

struct Advice {
    std::string text;
    platform::ui::Color tint;
    // At most this many lines; none: every line the text needs (a warning that names a
    // path must be read whole).
    std::optional<int> lines = lineLimit;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const Advice&) const = default;
    static constexpr int lineLimit = 3;
};

// One control under a notice: a progress bar or a button.
struct NoticeControl {
    enum class Kind { progress, showInFinder, restartNow, ok, gotIt, install, later };
    Kind kind = Kind::ok;
    double fraction = 0;  // progress: clamped to 0...1
    std::string title() const;  // empty for progress
    // Drawn in the notice's tint rather than plain.
    bool tinted() const;
    bool operator==(const NoticeControl&) const = default;
};

// The controls of a notice, in order; none for update(none) and silent.
std::vector<NoticeControl> noticeControls(const updates::PanelNotice& notice);
// The symbol in front of the notice's text.
std::string noticeGlyph(const updates::PanelNotice& notice);
// Honey when the notice carries a consequence, sky otherwise.
platform::ui::Color noticeTint(const updates::PanelNotice& notice);

// What the buttons do.
struct NoticeActions {
    std::function<void(const std::string& file)> showInFinder;
    std::function<void()> restartNow;
    std::function<void()> dismiss;
    std::function<void()> markWhatsNewSeen;
    std::function<void()> install;
    std::function<void()> later;
    void run(const NoticeControl& control, const updates::PanelNotice& notice) const;
};

// Nothing for a silent notice, else its card.
platform::ui::View NoticeRow(const updates::PanelNotice& notice, const NoticeActions& actions);

// Where the panel's update line comes from: the notice it says now, what its controls do
// and the objects whose changes redraw it. Without a notice the line is silent.
struct UpdateLine {
    std::function<updates::PanelNotice()> notice;
    NoticeActions actions;
    std::vector<platform::ui::ObservableObject*> follows;
};

}  // namespace quillbay
