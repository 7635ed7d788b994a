#pragma once
// The centred block that opens the settings pane: the logo tile, the application's name,
// its version line, a link to the product's website and a status chip that counts open
// problems and offers to check again.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/environment.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/design/contrast-pairing.hpp"
#include "quillbay/design/ink.hpp"

namespace quillbay {

struct AppIdentityInk {
    using Color = platform::ui::Color;
    static constexpr Color panel = Color::black();
    static constexpr Color name = Ink::primary;
    static constexpr Color version = Ink::tertiary;
    static constexpr Color link = Ink::sky;
    static constexpr Color linkHoverWash = Ink::sky.opacity(0.18);
    static constexpr Color linkPressedWash = Ink::sky.opacity(0.28);
    static constexpr Color focusRing = Ink::sky;
    static constexpr Color chip = Ink::card;
    static constexpr Color allSet = Ink::sage;
    static constexpr Color toFix = Ink::honey;
    static constexpr Color checkAgain = Ink::tertiary;
    static constexpr Color checkAgainHover = Ink::primary;
    static constexpr Color checkAgainHoverFill = Ink::control;
};

struct WebsiteLinkStyle {
    platform::ui::View body(const platform::ui::ButtonConfiguration& configuration, platform::ui::ViewContext& context) const;
    operator platform::ui::ButtonStyle() const;

    static constexpr double cornerRadius = 8;
    static constexpr double ringWidth = 1.5;
    static constexpr double highlightSeconds = 0.12;
};

struct WebsiteLink {
    static const std::optional<std::string>& url();
    static const std::string& label();
    // Opens the address in the default browser (nothing for an address that is not valid).
    static void open();

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

struct StatusChip {
    long long toFix = 0;
    std::function<void()> onCheckAgain;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

struct AppIdentityHeader {
    // The version the line names.
    struct Version {
        enum class Kind { bundled, live, unbundled };
        Kind kind = Kind::live;
        std::string bundled;  // the version shown, for bundled
        static Version live() { return {}; }
        static Version unbundled() { return {Kind::unbundled, {}}; }
        static Version bundledAs(std::string version) { return {Kind::bundled, std::move(version)}; }
        bool operator==(const Version& other) const {
            return kind == other.kind && (kind != Kind::bundled || bundled == other.bundled);
        }
    };

    long long toFix = 0;        // open problems the caller counted; 0 means all set
    std::string buildDetail;    // the version line's tooltip
    std::function<void()> onCheckAgain;
    Version version = Version::live();

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }

    static const std::vector<ContrastPairing>& contrastPairings();
    // The application's own short version: none, as this build does not run from an
    // application bundle unless it was built with a version.
    static const std::optional<std::string>& bundleShortVersion();
};

// The application icon for the onboarding window, looked up once.
struct AppIconLoader {
    static const std::optional<platform::ui::Image>& image();
};

}  // namespace quillbay
