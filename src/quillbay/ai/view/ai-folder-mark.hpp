#pragma once
// The small mark beside a note that has a copy in the AI folder.

#include "platform/ui/view.hpp"

namespace quillbay {

struct AIFolderMark {
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
    bool operator==(const AIFolderMark&) const = default;
};

}  // namespace quillbay
