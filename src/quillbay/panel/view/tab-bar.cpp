/*
 * Builds the panel's row of tabs with a hint and a close button that belongs there only away from
 * the recorder. On each run the bar's body derives from the selection whether that button is
 * staying, coming or going, and notes it in a CloseSlot that it shares with the button's fade
 * component. When the fade out reaches zero, the fade component clears the slot's leaving flag and
 * has the bar redrawn, and that redraw takes the button out of the row. A click or Escape closes
 * the panel through the action found in the environment.
 */
#include "quillbay/panel/view/tab-bar.hpp"

#include <memory>
#include <utility>

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "quillbay/program/perf-probe.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

using Mode = Presentation::Mode;

View tabButton(const TabBar::Tab& tab, bool selected, bool attention, const std::function<void(Mode)>& onSelect) {
    const bool library = tab.mode == Mode::library;
    const Color ink = !selected ? Ink::tertiary : library ? Ink::lilac : Ink::primary;
    const Color fill = !selected ? Color::clear() : library ? Ink::lilac.opacity(0.18) : Ink::control;
    const Shape plate = Shape::roundedRectangle(TabBar::cornerRadius, CornerStyle::continuous);
    // The attention flag concerns the settings tab alone, whether or not it is selected.
    const bool marked = tab.mode == Mode::settings && attention;
    View row = HStack({SymbolImage(tab.symbol).font(TypeScale::glyph).frame(std::nullopt, 14.5), Text(tab.title).font(TypeScale::label)},
                      VerticalAlignment::center, 6)
                   .frame(TabBar::tabWidth, std::nullopt)
                   .foregroundColor(ink)
                   .padding(EdgeInsets{6, 0, 6, 0});
    // Laid over the row instead of stacked in it, so the dot doesn't push the symbol and title
    // aside when it comes or goes.
    if (marked)
        row = row.overlay(Fill(Shape::circle(), Ink::blocking).frame(5, 5).offset(3, 0),
                          Alignment{HorizontalAlignment::trailing, VerticalAlignment::center});
    // The mode is copied, since tab is only a reference into the bar's list. The content shape
    // lets the whole plate take clicks, even where its fill is clear.
    View button = Button([onSelect, mode = tab.mode] { if (onSelect) onSelect(mode); },
                         row.background(Fill(plate, fill)).contentShape(plate))
                      .help(tab.title)
                      .accessibilityLabel(marked ? tab.title + ", needs attention" : tab.title);
    if (selected) button = button.accessibilityAddTraits(AccessibilityTrait::selected);
    // The title doubles as the identity, so no two tabs may share one.
    return button.id(tab.title);
}

// Whether the bar holds the close button: shown away from the recorder, and kept while it
// fades out there, so that the hint moves only once it is gone. The bar's own state,
// changed without redrawing it.
struct CloseSlot {
    // What the bar's last run decided, which the next run compares with the new selection.
    bool shown = false;
    bool leaving = false;  // fading out
    bool appearing = false;  // put in the row again: fades in from nothing
    // The bar's invalidator, called when the fade out has ended.
    std::function<void()> redrawBar;
};

// The close button with its fade, a component of its own: the fade's frames run this body
// alone, not the bar's.
struct CloseFade {
    bool shown = false;
    std::shared_ptr<CloseSlot> slot;
    // Compares the slot's address, not its flags: a change inside the slot leaves two values
    // equal.
    bool operator==(const CloseFade&) const = default;
};

View closeFade(const CloseFade& fade) {
    return Component<CloseFade>("TabBarCloseFade", fade, [](const CloseFade& fade, ViewContext& context) {
        // Set without an animation, the opacity drops to 0 at once and gives the ease-out below
        // its starting point. The exchange clears the flag, so later frames of the same fade don't
        // start over.
        if (std::exchange(fade.slot->appearing, false)) context.animated("opacity", 0.0);
        // The selection's ease-out.
        const double opacity = context.animated("opacity", fade.shown ? 1.0 : 0.0, Animation::easeOut(0.12));
        // Waits until the update is over, because the redraw removes this very component from the
        // bar.
        if (!fade.shown && opacity <= 0)
            context.afterUpdate([slot = fade.slot] {
                // The bar clears the flag if the selection has left the recorder again in the
                // meantime; then the button must stay. It also limits a finished fade to one
                // redraw.
                if (!std::exchange(slot->leaving, false)) return;
                if (slot->redrawBar) slot->redrawBar();
            });
        View close = TabBarCloseButton{TabBar::closeSize};
        // A button on its way out no longer takes clicks.
        if (!fade.shown) close = close.allowsHitTesting(false);
        return close.opacity(opacity);
    });
}

}  // namespace

TabBar::TabBar(Presentation::Mode selection, std::string hint, std::vector<Tab> tabs, bool attention,
               std::function<void(Presentation::Mode)> onSelect)
    : selection(selection), hint(std::move(hint)), tabs(std::move(tabs)), attention(attention), onSelect(std::move(onSelect)) {
    if (PerfProbe::enabled()) PerfProbe::mark(PerfProbe::Counter::tabBarInit);
}

View TabBar::body() const {
    return Component<TabBar>("TabBar", *this, [](const TabBar& bar, ViewContext& context) {
        const double start = PerfProbe::enabled() ? PerfProbe::mediaTime() : 0;
        std::vector<View> items;
        for (const Tab& tab : bar.tabs) items.push_back(tabButton(tab, tab.mode == bar.selection, bar.attention, bar.onSelect));
        items.push_back(Spacer(8));
        if (!bar.hint.empty())
            items.push_back(Text(bar.hint).font(TypeScale::caption).foregroundColor(Ink::lilac.opacity(0.7)).lineLimit(1).fixedSize());
        // The close button fades in and out with the selection.
        const bool shown = bar.selection != Mode::recorder;
        // The slot is created with the current value of shown, so a bar first drawn away from the
        // recorder has its button at once, without a fade in.
        const auto slot = context.state("close", std::make_shared<CloseSlot>(CloseSlot{shown, false, false, context.invalidator()})).get();
        // These lines read what the last run stored, so slot->shown must be written last. Recorder
        // to library sets appearing, and the way back sets leaving. A return to library in the
        // middle of the fade, say at opacity 0.4, clears leaving without setting appearing, so the
        // button brightens from 0.4 instead of from 0.
        if (shown && !slot->shown && !slot->leaving) slot->appearing = true;
        slot->leaving = !shown && (slot->shown || slot->leaving);
        slot->shown = shown;
        // The constant id keeps it the same component from run to run, so the opacity it has
        // reached carries over.
        if (shown || slot->leaving) items.push_back(closeFade(CloseFade{shown, slot}).id("close"));
        View row = HStack(std::move(items), VerticalAlignment::center, 4);
        if (PerfProbe::enabled()) PerfProbe::record(PerfProbe::Counter::tabBarBody, start, PerfProbe::mediaTime());
        return row;
    });
}

View TabBarCloseButton::body() const {
    return Component<TabBarCloseButton>("TabBarCloseButton", *this, [](const TabBarCloseButton& props, ViewContext& context) {
        auto hovering = context.state("hovering", false);
        const bool hovered = hovering.get();
        const Color ink = context.animatedColor("ink", hovered ? Ink::primary : Ink::secondary, Animation::easeOut(0.12));
        const Color fill = context.animatedColor("fill", hovered ? Ink::controlHover : Ink::control, Animation::easeOut(0.12));
        const Shape plate = Shape::roundedRectangle(TabBar::cornerRadius, CornerStyle::continuous);
        // A copy of the shared glyph font, so that the heavier weight stays with this button.
        const Font glyph = [] {
            Font font = TypeScale::glyph;
            font.weight = FontWeight::semibold;
            return font;
        }();
        View label = SymbolImage("xmark")
                         .font(glyph)
                         .foregroundColor(ink)
                         .frame(props.size, props.size)
                         .background(Fill(plate, fill))
                         .contentShape(plate);
        const ClosePanelAction close = context.environment(closePanel);
        return Button([close] { close(); }, label)
            .onHover([hovering](bool inside) { hovering.set(inside); })
            // A text field that owns Escape keeps it.
            .keyboardShortcut(Key::escape,
                              [close] {
                                  // Asked when the key is pressed, not when the body runs, as a
                                  // field may have taken Escape in between. False reports the key
                                  // as not used here.
                                  if (PanelEscape::shared().ownedByField()) return false;
                                  close();
                                  return true;
                              })
            .help("Close (Esc)")
            .accessibilityLabel("Close")
            .accessibilityHint("Folds the panel back into the notch");
    });
}

}  // namespace quillbay
