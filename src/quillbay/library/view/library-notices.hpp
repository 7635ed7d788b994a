#pragma once
// Three blocks of the library window: a one-row banner announcing something (the inbox),
// the centred state that fills the notes area when there is nothing to list, and the toast
// that confirms an action or reports its failure.

#include <optional>
#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/library/model/library-model.hpp"

namespace quillbay {

struct LibraryBanner {
    std::string symbol;  // drawn in the plate
    platform::ui::Color tint;
    std::string title;
    std::string subtitle;
    platform::ui::View trailing;  // the controls at the trailing end

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

struct LibraryEmptyState {
    platform::ui::Color tint;  // the caller's accent; the plate is built in it
    std::string title;
    std::string message;
    std::optional<std::string> detail;  // a store path, say
    platform::ui::View plate;
    platform::ui::View actions;

    static constexpr double maximumWidth = 320;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

struct LibraryToast {
    Library::ToastMessage message;

    static constexpr double maximumWidth = 360;
    // The icon before the toast has come on screen, which it then springs from.
    static constexpr double enteringScale = 0.4;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const LibraryToast&) const = default;
};

}  // namespace quillbay
