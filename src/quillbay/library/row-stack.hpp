#pragma once
// A column of rows that scrolls without indicators; while rendering offscreen the rows are
// laid out at once at the top leading corner instead, clipped to the frame.

#include <vector>

#include "platform/ui/view.hpp"

namespace quillbay {

platform::ui::View RowStack(double spacing, std::vector<platform::ui::View> content, bool offscreen);

}  // namespace quillbay
