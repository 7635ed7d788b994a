#include "platform/ui/input-monitor.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <vector>

#include "platform/ui/application.hpp"

namespace platform::ui {

namespace {

struct MonitorEntry {
    std::function<void(MonitoredInput)> observer;
};

std::vector<std::weak_ptr<MonitorEntry>>& monitors() {
    static std::vector<std::weak_ptr<MonitorEntry>> held;
    return held;
}

void tell(MonitoredInput input) {
    // A copy: an observer may install or remove monitors.
    std::vector<std::shared_ptr<MonitorEntry>> live;
    for (const auto& weak : monitors())
        if (auto entry = weak.lock()) live.push_back(std::move(entry));
    for (const auto& entry : live) entry->observer(input);
}

// One filter on the application for every monitor. Qt shows an application filter each
// event once per receiver along its way; the window is the first receiver of input.
class InputFilter : public QObject {
public:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (!receiver->isWindowType()) return false;
        switch (event->type()) {
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent*>(event)->key();
            tell(key == Qt::Key_Tab || key == Qt::Key_Backtab ? MonitoredInput::tabKey : MonitoredInput::otherKey);
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: tell(MonitoredInput::mouseButton); break;
        default: break;
        }
        return false;
    }
};

}  // namespace

InputMonitor monitorInput(std::function<void(MonitoredInput)> observer) {
    ensureApplication();
    static InputFilter* const filter = [] {
        auto* installed = new InputFilter;
        installed->setParent(qApp);
        qApp->installEventFilter(installed);
        return installed;
    }();
    (void)filter;
    auto entry = std::make_shared<MonitorEntry>(MonitorEntry{std::move(observer)});
    auto& held = monitors();
    std::erase_if(held, [](const auto& weak) { return weak.expired(); });
    held.push_back(entry);
    return InputMonitor(std::move(entry));
}

int installedInputMonitors() {
    int count = 0;
    for (const auto& weak : monitors()) count += weak.expired() ? 0 : 1;
    return count;
}

}  // namespace platform::ui
