#pragma once
// The content of the walk-through window for one step: what the window controller fills
// in (the step, the waiting flag, the permissions as they read, its callbacks) and
// the effects the view performs itself. The view never changes the step; it calls back.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/contrast-pairing.hpp"
#include "quillbay/onboarding/model/onboarding-step.hpp"
#include "quillbay/program/login-item.hpp"
#include "quillbay/program/permissions.hpp"

namespace quillbay {

struct OnboardingView {
    struct Notice {
        std::string text;  // also what the announcement says
        platform::ui::Color tint;  // the card's glyph and wash, the badge disc
        std::string glyph;  // symbol before the text on the card
        std::string badge;  // symbol in the emblem's badge
        platform::ui::Color ink;  // the text
        bool operator==(const Notice&) const = default;
    };

    // Keyboard focus targets: the two preference switches, the Reveal pill, the row's buttons.
    enum class Control { openAtLogin, showInMenuBar, reveal, primary, secondary, tertiary };

    enum class ScreenRecordingPreview { notAsked, askedNotGranted, granted };

    // The permissions as the steps show them.
    struct Readings {
        Permissions::Access microphone = Permissions::Access::notDetermined;
        ScreenRecordingPreview screenRecording = ScreenRecordingPreview::notAsked;
        bool accessibilityGranted = true;
        // This computer's: the microphone's last known answer, whether the screen can be
        // read and whether it was asked for.
        static Readings live();
        bool operator==(const Readings&) const = default;
    };

    struct Effects {
        std::function<std::optional<program::LoginItem::Failure>(bool)> setLoginItemEnabled;
        std::function<void(bool)> setMenuBarVisible;
        std::function<void()> revealNotes;
        std::function<void()> openMicrophoneSettings;
        std::function<void()> openScreenRecordingSettings;

        static Effects live();
        // Lays the store out first when nothing stands at root (opening a missing folder
        // shows nothing), then opens it; a store that cannot be made is traced, not opened.
        static void openNotesFolder(const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& open);
    };

    OnboardingStep step = OnboardingStep::welcome;
    bool hasDudid = false;
    bool awaitingScreenRecording = false;
    std::function<void()> onAdvance;
    std::function<void()> onGrantMicrophone;
    std::function<void()> onOpenMicrophoneSettings;
    std::function<void()> onGrantScreenRecording;
    std::function<void()> onOpenScreenRecordingSettings;
    std::function<void()> onReopen;
    std::function<void()> onGrantAccessibility;
    std::function<void()> onFinish;
    Readings readings;
    // The welcome step's plate; without an icon it shows the step's symbol.
    std::optional<platform::ui::Image> appIcon = AppIconLoader::image();
    Effects effects;

    // The colour of the step's indicator disc, plate, primary button and switches.
    static platform::ui::Color accent(OnboardingStep step);
    // Every place the window draws a colour on another, for the contrast audit.
    static std::vector<ContrastPairing> contrastPairings();

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

}  // namespace quillbay
