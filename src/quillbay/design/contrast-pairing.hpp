#pragma once
// One entry of the contrast audit: a foreground over its grounds, layered bottom first,
// and what the foreground is (text of a size and weight, another element, decoration).

#include <string>
#include <vector>

#include "platform/ui/color.hpp"

namespace quillbay {

struct ContrastPairing {
    struct Use {
        enum class Kind { text, nonText, decorative };
        Kind kind = Kind::text;
        double pointSize = 0;  // text only
        bool bold = false;     // text only
        static Use text(double pointSize, bool bold) { return {Kind::text, pointSize, bold}; }
        static Use nonText() { return {Kind::nonText, 0, false}; }
        static Use decorative() { return {Kind::decorative, 0, false}; }
        bool operator==(const Use&) const = default;
    };

    std::string element;
    platform::ui::Color foreground;
    std::vector<platform::ui::Color> ground;
    Use use;
};

}  // namespace quillbay
