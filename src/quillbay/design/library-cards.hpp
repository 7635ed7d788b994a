#pragma once
// The cards and lists of the library and the note detail: the background of every card
// and row, the heading inside a card, the header of a dated section, and a row of small
// children (chips) that wraps when the width runs out.

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct LibraryCardSurface {
    struct Emphasis {
        enum class Kind { rest, hover, pressed, selected, armed, tinted };
        Kind kind = Kind::rest;
        platform::ui::Color color;  // tinted only

        static Emphasis rest() { return {}; }
        static Emphasis hover() { return {Kind::hover, {}}; }
        static Emphasis pressed() { return {Kind::pressed, {}}; }
        static Emphasis selected() { return {Kind::selected, {}}; }
        static Emphasis armed() { return {Kind::armed, {}}; }
        static Emphasis tinted(platform::ui::Color color) { return {Kind::tinted, color}; }
        bool operator==(const Emphasis& other) const {
            return kind == other.kind && (kind != Kind::tinted || color == other.color);
        }
    };
    struct Look {
        platform::ui::Color fill, border;
    };

    Emphasis emphasis;
    bool focused = false;  // the keyboard focus ring

    static Look look(const Emphasis& emphasis);
    static constexpr double cornerRadius = 10;

    // Fills what it is offered: set it as a card's background.
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const LibraryCardSurface&) const = default;
};

struct LibraryCardHeading {
    std::string symbol;
    std::string title;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const LibraryCardHeading&) const = default;
};

struct LibrarySectionHeader {
    std::string title;
    std::optional<std::int64_t> count;  // notes in the section; none shows no count

    // "Today, 1 note", "March, 3 notes"; the title alone without a count.
    std::string spoken() const;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const LibrarySectionHeader&) const = default;
};

// Children in rows at their ideal sizes, left-aligned, wrapping to a new row (spacing below
// the tallest child of the row) when the next child would pass the width; the first child
// of a row never wraps, so one wider than the width overflows alone. A child shorter than
// its row stands at the row's top, centre or bottom.
struct LibraryFlow {
    double spacing = 6;
    std::vector<platform::ui::View> children;
    platform::ui::VerticalAlignment alignment = platform::ui::VerticalAlignment::top;  // a baseline counts as the top

    struct Arrangement {
        platform::ui::Size size;
        std::vector<platform::ui::Rect> frames;  // one per child, in order
    };
    // Where children of these ideal sizes go for a proposed width (none: unbounded). The
    // size takes the width when one is proposed, else the widest row.
    static Arrangement arrange(const std::vector<platform::ui::Size>& sizes, std::optional<double> width, double spacing,
                               platform::ui::VerticalAlignment alignment = platform::ui::VerticalAlignment::top);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
