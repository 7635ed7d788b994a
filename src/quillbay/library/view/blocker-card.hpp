#pragma once
// One problem of the status document that keeps the store from working fully: closed, a
// line with its mark, title, badge and chevron; open, also its explanation, the numbered
// steps that fix it and buttons to open its link, copy its path or reveal the path. The
// caller decides whether it is open and hears the header's presses.

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/ui/pasteboard.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/store/status-document.hpp"

namespace quillbay {

class Library;

struct BlockerCard {
    // Where the card's buttons go: the desktop's, or a test's.
    struct Effects {
        std::function<bool(const std::string& address)> openAddress;
        std::function<bool(const std::filesystem::path&)> reveal;
        std::shared_ptr<platform::ui::Pasteboard> pasteboard;
        static Effects live();
    };

    Blocker blocker;
    bool open = false;
    std::function<void()> onToggle;
    Effects effects = Effects::live();

    // The open button's address: http and https only, since no other opens on this desktop.
    static bool opensAddress(const std::string& address);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

// The loaded document's blockers as cards, at most one open (the library's openBlocker), a
// press on a header opening it or closing it again; nothing without blockers. The cards'
// presses reach the library, which outlives the views it is shown in.
platform::ui::View BlockerCards(Library& library);

}  // namespace quillbay
