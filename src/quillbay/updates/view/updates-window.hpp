#pragma once
// The one Updates window. Presenting brings it forward, or builds it, and then tells the
// update poller that the window opened, which may start a check. The window's view hands
// every button back to perform. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>

#include "updates/updates-report.hpp"

namespace platform {
class MainQueue;
}
namespace platform::ui {
class Window;
}

namespace quillbay {

class Session;
class UpdatePoller;
class Updater;

class UpdatesWindow : public std::enable_shared_from_this<UpdatesWindow> {
public:
    static constexpr double width = 560;
    static constexpr double height = 624;

    struct Environment {
        Updater* updater = nullptr;         // none: the process's
        UpdatePoller* poller = nullptr;     // none: the process's
        platform::MainQueue* mainQueue = nullptr;  // none: the process's
        // Shows a downloaded file in the file manager.
        std::function<void(const std::filesystem::path&)> reveal;
    };
    // What the window works with; tests replace it before presenting.
    static Environment& environment();

    static void present(std::shared_ptr<Session> session);
    // The live controller, none when closed.
    static std::shared_ptr<UpdatesWindow> live();

    ~UpdatesWindow();
    UpdatesWindow(const UpdatesWindow&) = delete;
    UpdatesWindow& operator=(const UpdatesWindow&) = delete;

    // The open window; none before it is shown and once it began to close.
    platform::ui::Window* window() { return window_.get(); }
    void perform(updates::UpdatesReport::Action action);

private:
    explicit UpdatesWindow(std::shared_ptr<Session> session);
    void show();
    void windowWillClose();

    std::unique_ptr<platform::ui::Window> window_;
    std::unique_ptr<platform::ui::Window> closing_;  // released with the controller
    std::shared_ptr<Session> session_;
};

}  // namespace quillbay
