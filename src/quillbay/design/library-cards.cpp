/*
 * Builds the library's card backgrounds, headings, section headers and wrapping rows. The card
 * surface maps its emphasis to a fill and a border and stacks them as layers. The wrapping row
 * hands its children to a custom layout, which measures them and leaves the positions to
 * LibraryFlow::arrange. That function works on plain sizes without views, and both the measuring
 * and the placing pass call it, so the two follow the same wrapping rule.
 */
#include "quillbay/design/library-cards.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

Font semibold(Font font) {
    font.weight = FontWeight::semibold;
    return font;
}

// Asks every child its ideal size afresh on each pass; keeps nothing between them.
class FlowLayout : public Layout {
public:
    FlowLayout(double spacing, VerticalAlignment alignment) : spacing_(spacing), alignment_(alignment) {}

    Size sizeThatFits(ProposedSize proposal, LayoutSubviews& subviews) const override {
        return LibraryFlow::arrange(idealSizes(subviews), proposal.width, spacing_, alignment_).size;
    }
    void placeSubviews(const Rect& bounds, ProposedSize, LayoutSubviews& subviews) const override {
        const std::vector<Size> sizes = idealSizes(subviews);
        // Rows are computed again for the width actually granted, which may differ from the one
        // proposed while measuring. The frames start at zero, so the origin of bounds is added to
        // each.
        const auto arrangement = LibraryFlow::arrange(sizes, bounds.width, spacing_, alignment_);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const Rect& frame = arrangement.frames[i];
            subviews.place(i, {bounds.x + frame.x, bounds.y + frame.y}, ProposedSize::of(sizes[i]));
        }
    }

private:
    static std::vector<Size> idealSizes(LayoutSubviews& subviews) {
        std::vector<Size> sizes;
        // An empty proposal asks for the ideal size.
        for (std::size_t i = 0; i < subviews.count(); ++i) sizes.push_back(subviews.sizeThatFits(i, ProposedSize{}));
        return sizes;
    }
    double spacing_;
    VerticalAlignment alignment_;
};

}  // namespace

// ---- LibraryCardSurface ------------------------------------------------------------

LibraryCardSurface::Look LibraryCardSurface::look(const Emphasis& emphasis) {
    using Kind = Emphasis::Kind;
    switch (emphasis.kind) {
        case Kind::rest: return {Ink::card, Color::clear()};
        case Kind::hover: return {Ink::control, Ink::ghost};
        case Kind::pressed: return {Ink::controlHover, Color::clear()};
        case Kind::selected: return {Ink::lilac.opacity(0.1), Ink::lilac.opacity(0.35)};
        case Kind::armed: return {Ink::blocking.opacity(0.1), Ink::blocking.opacity(0.3)};
        case Kind::tinted: return {emphasis.color.opacity(0.08), emphasis.color.opacity(0.24)};
    }
    // Reached only by a value outside the enumeration; every named kind returns above.
    return {};
}

View LibraryCardSurface::body() const {
    const Look colours = look(emphasis);
    const Shape card = Shape::roundedRectangle(cornerRadius);
    std::vector<View> layers{Fill(card, colours.fill), StrokeBorder(card, colours.border, 1)};
    // Added last, so the ring lies over the border and the emphasis colours stay as they are.
    if (focused) layers.push_back(StrokeBorder(card, Ink::lilac, 1.5));
    return ZStack(std::move(layers));
}

// ---- LibraryCardHeading ------------------------------------------------------------

View LibraryCardHeading::body() const {
    return HStack({SymbolImage(symbol).font(TypeScale::chevron).foregroundColor(Ink::lilac).accessibilityHidden(),
                   Text(title).font(semibold(TypeScale::caption)).foregroundColor(Ink::secondary)},
                  VerticalAlignment::center, 6)
        .accessibilityElement(AccessibilityChildren::combine)
        .accessibilityAddTraits(AccessibilityTrait::heading);
}

// ---- LibrarySectionHeader ----------------------------------------------------------

std::string LibrarySectionHeader::spoken() const {
    if (!count) return title;
    // Only a count of exactly 1 drops the "s": 0 gives "0 notes".
    return fmt::format("{}, {} note{}", title, *count, *count == 1 ? "" : "s");
}

View LibrarySectionHeader::body() const {
    std::vector<View> row{Text(title).font(semibold(TypeScale::caption)).foregroundColor(Ink::secondary)};
    if (count) row.push_back(Text(std::to_string(*count)).font(TypeScale::micro.withMonospacedDigits()).foregroundColor(Ink::tertiary));
    // Takes up the spare width, keeping the title and count at the left.
    row.push_back(Spacer(0));
    // The layer aligns rows by their bottoms: with these two sizes the baselines differ by
    // the fonts' descents, a few hundredths of a point.
    return HStack(std::move(row), VerticalAlignment::bottom, 6)
        .padding(EdgeInsets::symmetric(8, 0))
        .accessibilityElement(AccessibilityChildren::ignore)
        .accessibilityAddTraits(AccessibilityTrait::heading)
        .accessibilityLabel(spoken());
}

// ---- LibraryFlow -------------------------------------------------------------------

LibraryFlow::Arrangement LibraryFlow::arrange(const std::vector<Size>& sizes, std::optional<double> width, double spacing,
                                              VerticalAlignment alignment) {
    // Without a proposed width the limit is infinite, so everything stays in one row.
    const double limit = width.value_or(std::numeric_limits<double>::infinity());
    Arrangement arrangement;
    double x = 0, y = 0, rowHeight = 0, widest = 0;
    std::size_t rowStart = 0;
    // A row's height is known only once it ends.
    auto standInRow = [&] {
        // The frames from rowStart on are the row just ended. With centre alignment, a child 12
        // high in a row 20 high moves down by 4.
        for (std::size_t i = rowStart; i < arrangement.frames.size(); ++i)
            arrangement.frames[i].y += alignedOffset(alignment, arrangement.frames[i].height, rowHeight);
    };
    for (const Size& child : sizes) {
        // With a limit of 100 and spacing 6, widths 40 and 50 share a row, as 46 + 50 is 96; x is
        // then 102, so a third child wraps. The test on x lets a row's first child stay however
        // wide it is.
        if (x > 0 && x + child.width > limit) {
            // Must come before the resets below, since it reads rowStart and rowHeight of the row
            // that is ending.
            standInRow();
            rowStart = arrangement.frames.size();
            y += rowHeight + spacing;
            x = 0;
            rowHeight = 0;
        }
        arrangement.frames.push_back({x, y, child.width, child.height});
        x += child.width + spacing;
        // x already includes the gap after this child, which is no part of the row's width.
        widest = std::max(widest, x - spacing);
        rowHeight = std::max(rowHeight, child.height);
    }
    // No wrap follows the last row, so it is aligned here. With no children this does nothing and
    // the height comes out as 0.
    standInRow();
    arrangement.size = {width.value_or(widest), y + rowHeight};
    return arrangement;
}

View LibraryFlow::body() const {
    return CustomLayout("LibraryFlow", std::make_shared<FlowLayout>(spacing, alignment), children);
}

}  // namespace quillbay
