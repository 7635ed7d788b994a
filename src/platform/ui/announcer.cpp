#include "platform/ui/announcer.hpp"

#include <QAccessible>
#include <QGuiApplication>
#include <QWindow>
#include <memory>
#include <vector>

namespace platform::ui {

namespace {

struct AnnouncementObserver {
    std::function<void(const std::string&)> observer;
};

std::vector<std::weak_ptr<AnnouncementObserver>>& announcementObservers() {
    static std::vector<std::weak_ptr<AnnouncementObserver>> held;
    return held;
}

std::string& lastSpoken() {
    static std::string held;
    return held;
}

}  // namespace

void announce(const std::string& text) {
    lastSpoken() = text;
    // The screen reader reads the new description of the window that has the keyboard.
    if (QCoreApplication::instance() && QAccessible::isActive())
        if (QWindow* window = QGuiApplication::focusWindow()) {
            QAccessibleEvent described(window, QAccessible::DescriptionChanged);
            QAccessible::updateAccessibility(&described);
            QAccessibleEvent alert(window, QAccessible::Alert);
            QAccessible::updateAccessibility(&alert);
        }
    std::vector<std::shared_ptr<AnnouncementObserver>> live;
    for (const auto& weak : announcementObservers())
        if (auto entry = weak.lock()) live.push_back(std::move(entry));
    for (const auto& entry : live) entry->observer(text);
}

const std::string& lastAnnouncement() { return lastSpoken(); }

ApplicationObservation observeAnnouncements(std::function<void(const std::string&)> observer) {
    auto entry = std::make_shared<AnnouncementObserver>(AnnouncementObserver{std::move(observer)});
    auto& held = announcementObservers();
    std::erase_if(held, [](const auto& weak) { return weak.expired(); });
    held.push_back(entry);
    return ApplicationObservation(std::move(entry));
}

}  // namespace platform::ui
