/*
 * Draws the parts shared by the steps of the Use with AI window: rows, tags, cards and plates,
 * plus the wrapper that ties a control to the keyboard. A row takes its plate and words ready made
 * and adds the chevron, the hover state and the fills. A plate shows an app's icon where there is
 * one and a glyph on a tinted square otherwise. Presses go to the callback handed in.
 */
#include "quillbay/ai/view/use-with-ai-blocks.hpp"

#include <limits>

#include "quillbay/ai/view/use-with-ai-ink.hpp"
#include "quillbay/design/centred-scroll-region.hpp"
#include "quillbay/design/keyboard-operable.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {
// Hover and press colours ease between each other.
const Animation rowFillChange = Animation::easeOut(0.12);
}  // namespace

// The order of the tests is the precedence: pressed, then hovering, then current. A current row
// under the pointer therefore shows the hover fill, and its edge alone still marks it as the
// current choice.
Color ChoiceRow::RowStyle::fill(bool pressed) const {
    if (pressed) return UseWithAIInk::rowPressedFill;
    if (hovering) return UseWithAIInk::rowHoverFill;
    if (current) return UseWithAIInk::currentFill;
    return UseWithAIInk::cardFill;
}

Color ChoiceRow::RowStyle::edge() const { return current ? UseWithAIInk::currentEdge : UseWithAIInk::cardEdge; }

// Hover lives in the component's state, so it survives the row being built anew on an update. The
// press state is known only inside the button style, which is why the fill is chosen there.
View ChoiceRow::body() const {
    return Component<ChoiceRow>("ChoiceRow", *this, [](const ChoiceRow& row, ViewContext& context) {
        const auto hovering = context.state("hovering", false);
        const Shape shape = Shape::roundedRectangle(cornerRadius);
        // The words take all the spare width and so push the chevron to the right edge. The
        // content shape comes after the padding, so the whole rounded card takes the pointer and
        // not just the text.
        View label = HStack({row.plate.accessibilityHidden(),
                             VStack(row.words, HorizontalAlignment::leading, 2)
                                 .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading())),
                             SymbolImage("chevron.right")
                                 .font(TypeScale::chevron)
                                 .foregroundColor(UseWithAIInk::chevron)
                                 .accessibilityHidden()},
                            VerticalAlignment::center, 12)
                         .padding(12)
                         .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
                         .contentShape(shape);
        const RowStyle style{row.current, hovering.get()};
        // Captures the style by value, since it runs after this body has returned. The fill is
        // animated; the edge changes at once.
        ButtonStyle drawn = [style, shape](const ButtonConfiguration& configuration, ViewContext& button) {
            const Color fill = button.animatedColor("fill", style.fill(configuration.isPressed), rowFillChange);
            return configuration.label.background(ZStack({Fill(shape, fill), StrokeBorder(shape, style.edge(), 1)}));
        };
        return Button(row.action, label, drawn)
            .onHover([hovering](bool inside) { hovering.set(inside); })
            .accessibilityLabel(row.spoken)
            .accessibilityHint(row.hint);
    });
}

View Tag::body() const {
    std::vector<View> items;
    if (symbol) items.push_back(SymbolImage(*symbol).font(TypeScale::chevron));
    items.push_back(Text(text).font(TypeScale::micro).lineLimit(1));
    return HStack(std::move(items), VerticalAlignment::center, 3)
        .foregroundColor(tint)
        .padding(EdgeInsets{1.5, 6, 1.5, 6})
        .background(Fill(Shape::capsule(), tint.opacity(0.18)))
        .fixedSize();
}

View CardSurface() {
    const Shape card = Shape::roundedRectangle(10);
    return ZStack({Fill(card, UseWithAIInk::cardFill), StrokeBorder(card, UseWithAIInk::cardEdge, 1)});
}

View AINoticeCard::body() const {
    const Shape card = Shape::roundedRectangle(10);
    View line = Text(notice.text, InlineSymbol{notice.glyph, notice.tint})
                    .font(TypeScale::rowBody.withWeight(platform::ui::FontWeight::medium))
                    .foregroundColor(notice.ink)
                    .multilineTextAlignment(TextAlignment::center)
                    .fixedSize(false, true);
    return line.padding(EdgeInsets{8, 12, 8, 12})
        .frame(FrameSpec().maxWidth(infinity))
        .background(ZStack({Fill(card, notice.tint.opacity(0.10)), StrokeBorder(card, notice.tint.opacity(0.22), 1)}));
}

View AIOperable::modify(View content, bool isButton) const {
    KeyboardOperable operable = KeyboardOperable::bound(control, focus, ringVisible, cornerRadius, perform);
    // Only the keyboard's focus stays; what a click gave is let go at the next update.
    operable.focused = operable.focused && ringVisible;
    return operable.modify(std::move(content), isButton);
}

View AIScrollRegion(View content, bool offscreen, double regionHeight) {
    return ScrollRegion(std::move(content), offscreen, regionHeight, Alignment::top());
}

// Size 80 is the threshold here and for the font in body(), so the two must change together: the
// default 44 gets radius 10 and the emblem font.
double GlyphPlate::cornerRadius(double size) { return size >= 80 ? 17.890625 : 10; }

View GlyphPlate::body() const {
    const platform::ui::Font font =
        size >= 80 ? TypeScale::heroGlyph.withWeight(platform::ui::FontWeight::regular) : TypeScale::emblem.withWeight(platform::ui::FontWeight::semibold);
    return SymbolImage(symbol)
        .font(font)
        .foregroundColor(UseWithAIInk::onAccent)
        .frame(size, size)
        .background(Fill(Shape::roundedRectangle(cornerRadius(size)), tint));
}

// An installed app without an icon falls through to the glyph plate. At size 44 the icon is drawn
// at 52.8, but the outer frame still takes up 44, so rows with and without icons line up.
View AIAppPlate::body() const {
    if (installed && installed->icon)
        // The icon's artwork carries its own margin: drawn a fifth larger, not clipped.
        return ImageView(*installed->icon).frame(size * 1.2, size * 1.2).frame(size, size).accessibilityHidden();
    return GlyphPlate{AskAI::symbol(app.id), AskAI::tint(app.id), size};
}

}  // namespace quillbay
