#pragma once
// The content of the Updates window: who the application is (icon, name, version line),
// one status card telling where checks and installs stand with the card's own buttons,
// and a footer with the primary action and Close. It decides nothing itself: it resolves
// the report of its facts (the live update state, or facts the harnesses pose) and hands
// every action to onAction.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/image.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/contrast-pairing.hpp"
#include "updates/updates-report.hpp"

namespace quillbay {

class UpdatePoller;
class Updater;

struct UpdatesView {
    struct Facts {
        updates::UpdateStatus status = {};
        updates::UpdateInstallStep install = {};
        std::optional<std::string> offeredVersion = {};
        std::optional<std::string> notes = {};
        std::optional<std::string> shortVersion = {};
        std::optional<std::string> buildDate = {};

        // The state of the running application: the poller's and the updater's.
        static Facts live(const UpdatePoller& poller, const Updater& updater);
        bool operator==(const Facts&) const = default;
    };

    // The window's focus targets: a card button (by its action), the primary, Close.
    struct Control {
        enum class Kind { update, primary, close };
        Kind kind = Kind::primary;
        updates::UpdatesReport::Action action = {};  // the card button's; unused otherwise
        bool operator==(const Control&) const = default;
    };

    Facts facts = {};
    std::function<void(updates::UpdatesReport::Action)> onAction = {};
    // The header's icon; without one it shows the fallback plate.
    std::optional<platform::ui::Image> appIcon = AppIconLoader::image();

    // The system symbol of a card's plate.
    static std::string symbol(const updates::UpdatesReport::UpdateCard& card);
    // Every colour the window draws on another, for the contrast audit.
    static std::vector<ContrastPairing> contrastPairings();

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// The window's view of the running application: the facts of the poller and the updater,
// followed as they change.
struct LiveUpdatesView {
    std::function<void(updates::UpdatesReport::Action)> onAction = {};
    // None: the process's.
    UpdatePoller* poller = nullptr;
    Updater* updater = nullptr;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
