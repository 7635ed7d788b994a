/*
 * Turns the values of the banner, the empty state and the toast into views. The banner and the
 * empty state are plain stacks built from their own fields, while the toast is a component,
 * because its icon has to remember whether it has come on screen. That flag starts false, the
 * appearance handler sets it, and the icon's scale and opacity then move to their final values.
 * The toast's row is laid out by a small layout that caps its width without stretching shorter
 * content.
 */
#include "quillbay/library/view/library-notices.hpp"

#include <algorithm>
#include <memory>

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/library-cards.hpp"
#include "quillbay/design/library-plate.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

// Offers its one child at most the given width and takes the child's own size, so a short
// content stays narrower than the cap.
class CappedWidth : public Layout {
public:
    explicit CappedWidth(double cap) : cap_(cap) {}
    // Measuring and placing hand the child the same capped proposal; if they differed, a text
    // could wrap to one height when measured and to another when drawn.
    Size sizeThatFits(ProposedSize proposal, LayoutSubviews& subviews) const override {
        return subviews.sizeThatFits(0, capped(proposal));
    }
    void placeSubviews(const Rect& bounds, ProposedSize proposal, LayoutSubviews& subviews) const override {
        subviews.place(0, {bounds.x, bounds.y}, capped(proposal));
    }

private:
    ProposedSize capped(ProposedSize proposal) const {
        // A missing width becomes the cap: with a cap of 360, a proposal of 500 or of none gives
        // 360, while 200 stays 200. The height passes through unchanged.
        proposal.width = proposal.width ? std::min(*proposal.width, cap_) : cap_;
        return proposal;
    }
    double cap_;
};

}  // namespace

View LibraryBanner::body() const {
    View identity =
        HStack({LibraryPlate{tint, LibraryPlate::Style::solid, 32, SymbolImage(symbol).font(TypeScale::titleGlyph)},
                VStack({Text(title).font(TypeScale::rowTitle).foregroundColor(Ink::primary).lineLimit(1),
                        Text(subtitle).font(TypeScale::caption).foregroundColor(Ink::secondary).lineLimit(2).fixedSize(false, true)},
                       HorizontalAlignment::leading, 2)},
               VerticalAlignment::center, 10)
            // The texts take the room they need before the gap does.
            .layoutPriority(1)
            .accessibilityElement(AccessibilityChildren::combine);
    return HStack({identity, Spacer(4), trailing}, VerticalAlignment::center, 8)
        .padding(8)
        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
        .background(LibraryCardSurface{LibraryCardSurface::Emphasis::tinted(tint), false});
}

View LibraryEmptyState::body() const {
    // Fixed in height only, so a long text wraps within the width it is offered and keeps its
    // lines instead of being squeezed.
    const auto centred = [](View text) { return text.multilineTextAlignment(TextAlignment::center).fixedSize(false, true); };
    std::vector<View> texts{centred(Text(title).font(TypeScale::title).foregroundColor(Ink::primary)),
                            centred(Text(message).font(TypeScale::rowBody).foregroundColor(Ink::secondary).lineSpacing(2))};
    if (detail)
        texts.push_back(centred(Text(*detail).font(TypeScale::mono).foregroundColor(Ink::tertiary).lineLimit(3))
                            .padding(EdgeInsets{2, 0, 0, 0}));
    // The inner frame holds the column to 320 points so its lines stay short; the outer one then
    // takes the whole area, which centres the column in it.
    return VStack({plate, VStack(std::move(texts), HorizontalAlignment::center, 4), HStack({actions}, VerticalAlignment::center, 6)},
                  HorizontalAlignment::center, 12)
        .frame(FrameSpec().maxWidth(maximumWidth))
        .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity))
        .accessibilityElement(AccessibilityChildren::contain);
}

View LibraryToast::body() const {
    return Component<LibraryToast>("LibraryToast", *this, [](const LibraryToast& props, ViewContext& context) {
        const bool success = props.message.kind == Library::ToastMessage::Kind::success;
        const bool offscreen = context.environment(offscreenRender);
        const bool reduceMotion = context.environment(StandardEnvironment::reduceMotion);
        auto appeared = context.state("appeared", false);
        context.onAppear([appeared] { appeared.set(true); });

        // With either of these the icon is drawn at full scale and opacity from the first build,
        // so a single still picture doesn't catch it before it has entered.
        const bool still = reduceMotion || offscreen;
        const Animation motion = reduceMotion ? Animation::easeOut(0.15) : Animation::spring(0.32, 0.6);
        // The first build draws the icon at 0.4 of its size with opacity 0; once the appearance
        // handler has set the flag, the rebuild aims at 1 and the spring carries it there.
        const double scale = context.animated("scale", still || appeared.get() ? 1 : enteringScale, motion);
        const double opacity = context.animated("opacity", still || appeared.get() ? 1 : 0, motion);

        View icon = ZStack({Fill(Shape::circle(), success ? Ink::brandInk : Ink::honey.opacity(0.18)),
                            SymbolImage(success ? "checkmark" : "exclamationmark")
                                .font(TypeScale::microGlyph)
                                .foregroundColor(success ? Ink::sage : Ink::honey)})
                        .frame(16, 16)
                        .scaleEffect(scale)
                        .opacity(opacity)
                        .accessibilityHidden();
        View text = Text(props.message.text)
                        .font(TypeScale::label)
                        .foregroundColor(success ? Ink::brandInk : Ink::primary)
                        .lineLimit(2)
                        .fixedSize(false, true);
        const Shape capsule = Shape::capsule();
        // The black layer underneath keeps a failure's capsule opaque whatever alpha the control
        // colour has.
        View backing = success ? Fill(capsule, Ink::sage)
                               : ZStack({Fill(capsule, Color::black()), Fill(capsule, Ink::control), StrokeBorder(capsule, Ink::ghost, 1)});
        View toast = HStack({icon, text}, VerticalAlignment::center, 6)
                         .padding(EdgeInsets{6, 6, 6, 12})
                         .background(backing)
                         .shadow(Color::black().opacity(0.5), 10, 0, 4)
                         .accessibilityElement(AccessibilityChildren::combine);
        return CustomLayout("LibraryToast", std::make_shared<CappedWidth>(maximumWidth), {toast});
    });
}

}  // namespace quillbay
