#include "platform/ui/status-item.hpp"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/qt-convert.hpp"

namespace platform::ui {

namespace {

// The mask's alpha in the desktop's text colour.
QPixmap tinted(const Image& mask) {
    const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
    QImage image(mask.width(), mask.height(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < mask.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < mask.width(); ++x) {
            const int alpha = static_cast<int>(mask.words()[static_cast<std::size_t>(y) * mask.width() + x] >> 24);
            row[x] = qPremultiply(qRgba(ink.red(), ink.green(), ink.blue(), alpha));
        }
    }
    // Trays size icons in pixels: the image's pixels are the icon's size.
    return QPixmap::fromImage(image);
}

class SystemStatusItem final : public StatusItem {
public:
    SystemStatusItem() {
        tray_.setContextMenu(&menu_);
        QObject::connect(&tray_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
            // A plain click opens the menu too, where the tray does not do it itself.
            if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
        });
    }

    void setTemplateIcon(const Image& mask) override {
        tray_.setIcon(QIcon(tinted(mask)));
        if (!tray_.isVisible()) tray_.show();
    }

    void setToolTip(const std::string& text) override { tray_.setToolTip(QString::fromStdString(text)); }

    void setMenu(std::vector<StatusMenuEntry> entries) override {
        bool sameIds = entries.size() == entries_.size();
        for (std::size_t i = 0; sameIds && i < entries.size(); ++i) sameIds = entries[i].id == entries_[i].id;
        entries_ = std::move(entries);
        if (!sameIds) rebuild();
        for (std::size_t i = 0; i < entries_.size(); ++i) apply(*actions_[i], entries_[i]);
    }

    std::optional<Rect> slot() const override {
        if (!QSystemTrayIcon::isSystemTrayAvailable() || !tray_.isVisible()) return std::nullopt;
        const QRect geometry = tray_.geometry();
        if (geometry.isEmpty()) return std::nullopt;
        return Rect{double(geometry.x()), double(geometry.y()), double(geometry.width()), double(geometry.height())};
    }

    Image menuImage() const override {
        if (entries_.empty()) return {};
        menu_.ensurePolished();
        menu_.adjustSize();
        const QPixmap drawn = menu_.grab();
        return detail::fromQt(drawn.toImage(), drawn.devicePixelRatio());
    }

private:
    void rebuild() {
        menu_.clear();
        actions_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            QAction* action = entries_[i].separator ? menu_.addSeparator() : menu_.addAction(QString());
            if (!entries_[i].separator)
                QObject::connect(action, &QAction::triggered, [this, i] {
                    // Copied: the action may change the menu.
                    auto run = entries_[i].action;
                    if (run) run();
                });
            actions_.push_back(action);
        }
    }

    static void apply(QAction& action, const StatusMenuEntry& entry) {
        if (entry.separator) return;
        action.setText(QString::fromStdString(entry.title));
        action.setEnabled(entry.enabled);
        action.setCheckable(entry.checked.has_value());
        if (entry.checked) action.setChecked(*entry.checked);
        action.setToolTip(QString::fromStdString(entry.toolTip));
        action.setShortcut(QKeySequence(QString::fromStdString(entry.shortcut)));
        action.setShortcutVisibleInContextMenu(!entry.shortcut.empty());
    }

    QSystemTrayIcon tray_;
    mutable QMenu menu_;  // laid out again when drawn
    std::vector<StatusMenuEntry> entries_;
    std::vector<QAction*> actions_;
};

}  // namespace

std::unique_ptr<StatusItem> StatusItem::make() {
    ensureApplication();
    return std::make_unique<SystemStatusItem>();
}

bool StatusItem::isAvailable() {
    ensureApplication();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace platform::ui
