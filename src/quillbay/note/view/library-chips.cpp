/*
 * Draws the library's chips, video badge and spinner as fixed-size views built from the fields of
 * each struct. A speaker chip keeps two texts apart: shown() for the eye and spoken() for
 * assistive technology, with the children hidden so that the name is not read twice. Colour comes
 * from the speaker's label or from the kind of library chip, not from the name or text displayed.
 */
#include "quillbay/note/view/library-chips.hpp"

#include <cmath>
#include <numbers>

#include "platform/ui/state.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/speaker-palette.hpp"
#include "quillbay/design/turning-arc.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

// Takes the font by value, so the shared type scale entry keeps its own weight.
Font weighted(Font font, FontWeight weight) {
    font.weight = weight;
    return font;
}

// The label with its first character in capitals.
std::string capitalised(const std::string& label) {
    // Works on grapheme clusters, not bytes, so that an accented or multi-byte first character is
    // raised whole. The rest is cut at the byte length of the original cluster, because the
    // uppercase form can be longer. An empty label comes back as it is.
    const auto characters = platform::graphemeClusters(label);
    if (characters.empty()) return label;
    return platform::uppercased(characters.front()) + label.substr(characters.front().size());
}

}  // namespace

// Four quadratic curves run from tip to tip, each pulled towards the centre by its control point.
// In a square of 100 the tips lie 50 from the centre and the control points 12 across and 12 down;
// the middle of a curve then passes 18.5 across and 18.5 down. In an oblong the shorter side sets
// the size and the star is centred.
Shape fourPointedStar() {
    return Shape::custom([](const Rect& rect) {
        const double side = std::min(rect.width, rect.height);
        const double cx = rect.midX(), cy = rect.midY(), r = side / 2, waist = side * 0.12;
        Path path;
        path.moveTo({cx, cy - r});
        path.quadTo({cx + waist, cy - waist}, {cx + r, cy});
        path.quadTo({cx + waist, cy + waist}, {cx, cy + r});
        path.quadTo({cx - waist, cy + waist}, {cx - r, cy});
        path.quadTo({cx - waist, cy - waist}, {cx, cy - r});
        path.closeSubpath();
        return path;
    });
}


// ---- SpeakerChip -------------------------------------------------------------------

const std::array<Color, 5>& SpeakerChip::palette() { return SpeakerPalette::colors; }

// The label alone decides the colour, so a speaker keeps it when a name is added, suggested or
// changed.
Color SpeakerChip::tint(std::string_view label) { return SpeakerPalette::forLabel(label); }

// A missing name falls back to the label whatever the mark. For the label "speaker 2" the chip
// reads "Speaker 2" without a name, "Anna" with a known one and "Anna?" with a suggested one.
std::string SpeakerChip::shown() const {
    if (!name) return capitalised(label);
    return mark == Mark::suggested ? *name + "?" : *name;
}

// A suggestion is spoken after the label, as in "Speaker 2, perhaps Anna", because a listener does
// not see the question mark and must not take the guess for a settled name.
std::string SpeakerChip::spoken() const {
    switch (mark) {
        case Mark::none: return name ? *name : capitalised(label);
        case Mark::recognised: return (name ? *name : capitalised(label)) + ", recognised by voice";
        case Mark::suggested: return capitalised(label) + ", perhaps " + name.value_or("");
    }
    // Reached only if mark holds a value outside the enumerators.
    return {};
}

View SpeakerChip::body() const {
    // The dot and the capsule keep the speaker's colour in every case; only the text of a
    // suggested name turns to the secondary ink.
    const Color tinted = tint(label);
    std::vector<View> row{
        Fill(Shape::circle(), tinted).frame(5, 5),
        Text(shown()).font(weighted(TypeScale::caption, FontWeight::semibold)).lineLimit(1).foregroundColor(
            mark == Mark::suggested ? Ink::secondary : tinted),
    };
    // The star stands in the symbol's em square of the glyph font.
    if (mark == Mark::recognised) row.push_back(Fill(fourPointedStar(), tinted).frame(TypeScale::microGlyph.size, TypeScale::microGlyph.size));
    return HStack(std::move(row), VerticalAlignment::center, 4)
        .padding(EdgeInsets::symmetric(6, 2))
        .background(Fill(Shape::capsule(), tinted.opacity(0.18)))
        .fixedSize()
        .accessibilityElement(AccessibilityChildren::ignore)
        .accessibilityLabel(spoken());
}

// ---- LibraryChipView ---------------------------------------------------------------

View LibraryChipView::body() const {
    struct Look {
        const char* symbol;  // none for a topic
        Color symbolColor, textColor, background;
    };
    // Two groups share their colours: person, project and topic are lilac, while pending and
    // progress are honey. The empty Look after the switch is for a kind outside the enumerators,
    // and its null symbol draws none.
    const Look look = [&]() -> Look {
        switch (chip.kind) {
            case LibraryChip::Kind::person: return {"person.fill", Ink::lilac, Ink::secondary, Ink::lilac.opacity(0.12)};
            case LibraryChip::Kind::project: return {"folder.fill", Ink::lilac, Ink::secondary, Ink::lilac.opacity(0.12)};
            case LibraryChip::Kind::topic: return {nullptr, Ink::lilac, Ink::secondary, Ink::lilac.opacity(0.12)};
            case LibraryChip::Kind::pending: return {"exclamationmark", Ink::honey, Ink::honey, Ink::honey.opacity(0.18)};
            case LibraryChip::Kind::progress: return {"ellipsis", Ink::honey, Ink::honey, Ink::honey.opacity(0.18)};
        }
        return {};
    }();
    std::vector<View> row;
    // A null symbol must be caught here; a topic then consists of its text alone.
    if (look.symbol) row.push_back(SymbolImage(look.symbol).font(TypeScale::chevron).foregroundColor(look.symbolColor));
    row.push_back(Text(chip.text).font(TypeScale::micro).lineLimit(1).foregroundColor(look.textColor));
    return HStack(std::move(row), VerticalAlignment::center, 3)
        .padding(EdgeInsets::symmetric(5, 1.5))
        .background(Fill(Shape::roundedRectangle(5), look.background))
        .fixedSize();
}

// ---- LibraryVideoBadge -------------------------------------------------------------

std::string LibraryVideoBadge::spoken() const {
    // The spoken text names the recording in full, since the badge itself shows just a duration or
    // "Video".
    return duration.empty() ? "Screen recording" : "Screen recording, " + duration;
}

View LibraryVideoBadge::body() const {
    return HStack({SymbolImage("play.rectangle.fill").font(TypeScale::microGlyph),
                   Text(duration.empty() ? "Video" : duration).font(TypeScale::micro.withMonospacedDigits())},
                  VerticalAlignment::center, 4)
        .foregroundColor(Ink::sky)
        .lineLimit(1)
        .padding(EdgeInsets::symmetric(6, 1.5))
        .background(Fill(Shape::capsule(), Ink::sky.opacity(0.18)))
        .fixedSize()
        .accessibilityElement(AccessibilityChildren::ignore)
        .accessibilityLabel(spoken());
}

// ---- LibrarySpinner ----------------------------------------------------------------

View LibrarySpinner::body() const {
    // 68 % of the circle, from a tenth past 3 o'clock.
    return View(TurningArc{tint, size, lineWidth(size), 0.1, 0.78, 0.9, true}).accessibilityHidden();
}

}  // namespace quillbay
