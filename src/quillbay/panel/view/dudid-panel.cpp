/*
 * Puts one platform::ui::PanelWindow behind the DudidPanel interface, so that callers hold the
 * panel by its base class while each call goes on to the window.
 */
#include "quillbay/panel/view/dudid-panel.hpp"

#include "platform/ui/panel-window.hpp"

namespace quillbay {

namespace {

class FloatingPanel final : public DudidPanel {
public:
    // Starts with a 1 by 1 frame at the origin, so the caller has to place it through setFrame.
    explicit FloatingPanel(platform::ui::View content)
        : window_(std::move(content), platform::ui::Rect{0, 0, 1, 1}, platform::ui::PanelWindow::Options{"Quillbay notch", false}) {}

    platform::ui::ViewHost& host() override { return window_.host(); }
    platform::ui::Rect frame() const override { return window_.frame(); }
    void setFrame(const platform::ui::Rect& frame) override { window_.setFrame(frame); }
    void orderFront() override { window_.orderFront(); }
    void orderOut() override { window_.orderOut(); }
    bool isVisible() const override { return window_.isVisible(); }
    void makeKeyAndOrderFront() override {
        // In front first, so that the window is already on screen when it asks for the keyboard.
        window_.orderFront();
        window_.makeKey();
    }
    void resignKey() override { window_.resignKey(); }
    bool isKey() const override { return window_.isKey(); }
    int level() const override { return window_.level(); }
    void setInputRegion(std::optional<platform::ui::Rect> region) override { window_.setInputRegion(region); }
    // Replaces the observer set before it; two callers can't both listen.
    void onPointerInside(std::function<void(bool)> observer) override { window_.onPointerInside = std::move(observer); }
    bool menuShowing() override { return window_.menuShowing(); }
    // Points into this object, so it must not be used once the panel is destroyed.
    platform::ui::PanelWindow* floatingWindow() override { return &window_; }

private:
    platform::ui::PanelWindow window_;
};

}  // namespace

std::unique_ptr<DudidPanel> DudidPanel::window(platform::ui::View content) {
    return std::make_unique<FloatingPanel>(std::move(content));
}

}  // namespace quillbay
