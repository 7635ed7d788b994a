#pragma once
// Which apps of the AI catalogue are installed, where (their desktop entry) and with which
// icon, so that lists can mark and order them and offer to open them. Detection runs on a
// thread of its own; a refresh asked for while one runs is folded into one more run. Main
// thread only, but for the static steps detection runs.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop-entries.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/state.hpp"
#include "tarnwick/ai-folder/ai-app-catalogue.hpp"

namespace platform {
class MainQueue;
}

namespace quillbay {

struct InstalledAIApp {
    std::filesystem::path url;  // the app's desktop entry
    std::shared_ptr<const platform::ui::Image> icon;  // drawn once at detection; none without one

    // The same place and the very same icon object: an icon is never compared by pixels.
    bool operator==(const InstalledAIApp& other) const { return url == other.url && icon == other.icon; }
};

class InstalledAIApps : public platform::ui::ObservableObject {
public:
    using Apps = std::map<std::string, InstalledAIApp>;  // by AIApp id
    enum class Priority { utility, userInitiated };

    // The side of detection that reaches the system; live() reads the data folders of the
    // environment at each detection and draws icons with the view layer.
    struct Effects {
        std::function<std::vector<platform::DesktopEntry>()> entries;
        std::function<std::shared_ptr<const platform::ui::Image>(const platform::DesktopEntry&)> icon;
        platform::MainQueue* mainQueue = nullptr;  // the shared one when none
        static Effects live();
    };

    // The edge of an app's icon, in pixels.
    static constexpr int iconPixels = 160;

    explicit InstalledAIApps(Effects effects);
    ~InstalledAIApps() override;
    static InstalledAIApps& shared();

    const Apps& apps() const { return apps_; }
    // False until the first detection has landed.
    bool checked() const { return checked_; }

    // Starts a detection at the priority, or asks the running one for one more run.
    void refresh(Priority priority);

    // The catalogue's installed apps; an entry of previous at the same place is kept as it
    // is, icon and all.
    static Apps detect(const std::vector<tarnwick::AIApp>& catalogue, const Apps& previous, const Effects& effects);
    // The entry of the app: one whose id or StartupWMClass is a bundle identifier, in their
    // order; else one whose Name= is an application name without ".app", in their order.
    static std::optional<platform::DesktopEntry> locate(const tarnwick::AIApp& app,
                                                        const std::vector<platform::DesktopEntry>& entries);
    // The entry's Icon= drawn into a 160 by 160 pixel image; none without an image file.
    static std::shared_ptr<const platform::ui::Image> icon(const platform::DesktopEntry& entry);

private:
    void land(Apps apps);

    Effects effects_;
    Apps apps_;
    bool checked_ = false;
    bool reading_ = false;
    bool readAgain_ = false;
    std::shared_ptr<InstalledAIApps*> alive_;
};

}  // namespace quillbay
