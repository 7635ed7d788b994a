#pragma once
// The one Use-with-AI window of the process: presenting brings it forward with its walk-
// through restarted, or builds it; the view hands every decision to perform, which moves the
// model, records a chosen mode and copies for the window's scope (never revealing the
// folder on its own). Main thread only.

#include <memory>
#include <optional>

#include "quillbay/ai/model/use-with-ai-model.hpp"
#include "quillbay/ai/view/use-with-ai-view.hpp"

namespace platform::ui {
class Window;
}

namespace quillbay {

class InstalledAIApps;

class UseWithAIWindow : public std::enable_shared_from_this<UseWithAIWindow> {
public:
    static constexpr double width = 560;
    static constexpr double height = 664;

    // The installed apps the window refreshes and lists; none: the shared ones.
    static InstalledAIApps*& installedApps();

    static void present(std::optional<AIScope> scope);
    // The live controller, none once closed.
    static std::shared_ptr<UseWithAIWindow> live();

    ~UseWithAIWindow();
    UseWithAIWindow(const UseWithAIWindow&) = delete;
    UseWithAIWindow& operator=(const UseWithAIWindow&) = delete;

    // The open window; none once it began to close.
    platform::ui::Window* window() { return window_.get(); }
    UseWithAIModel& model() { return *model_; }
    void perform(const UseWithAIView::Action& action);

private:
    explicit UseWithAIWindow(std::shared_ptr<UseWithAIModel> model);
    void show();
    void bringForward();
    void windowWillClose();
    void choose(const AIMode& mode);
    void copyForScope();
    std::filesystem::path target() const;
    // The chosen mode's app as installed, when the step shows a mode of an installed app.
    const InstalledAIApp* installedAppOfStep() const;

    std::shared_ptr<UseWithAIModel> model_;
    std::unique_ptr<platform::ui::Window> window_;
    std::unique_ptr<platform::ui::Window> closing_;  // released with the controller
};

}  // namespace quillbay
