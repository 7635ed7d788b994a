#include "platform/ui/alert.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstring>

#include "platform/host/x11-display.hpp"
#include "platform/ui/application.hpp"

namespace platform::ui {

std::size_t runAlert(const Alert& alert) {
    ensureApplication();
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<QPushButton*> buttons;
    for (const std::string& title : alert.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));
    box.setDefaultButton(buttons.front());
    const std::size_t cancel = alert.cancelButton.value_or(0) < buttons.size() ? alert.cancelButton.value_or(0) : 0;
    box.setEscapeButton(buttons[cancel]);
    // Above every other window, and every window of the application waits for it.
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.raise();
    box.activateWindow();
    // Qt's own request carries the time of the last X event it saw, which a tray click
    // over D-Bus is not: the window manager would keep the alert behind the active window.
    if (std::strcmp(platformName(), "xcb") == 0) {
        QTimer::singleShot(0, &box, [&box] { x11ActivateWindow(box.winId()); });
    }
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return i;
    return cancel;
}

}  // namespace platform::ui
