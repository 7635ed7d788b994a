#pragma once
// How many words of two pictures of one size differ: a mended picture against the one drawn
// whole. Pictures of other sizes differ in every word of the larger.

#include <algorithm>
#include <cstddef>

#include "platform/ui/image.hpp"

namespace testsupport {

inline std::size_t differingWords(const platform::ui::Image& a, const platform::ui::Image& b) {
    if (a.words().size() != b.words().size()) return std::max(a.words().size(), b.words().size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.words().size(); ++i) count += a.words()[i] != b.words()[i];
    return count;
}

}  // namespace testsupport
