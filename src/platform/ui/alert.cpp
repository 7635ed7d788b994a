#include "platform/ui/alert.hpp"

#include <QMessageBox>
#include <QPushButton>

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
    box.raise();
    box.activateWindow();
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return i;
    return cancel;
}

}  // namespace platform::ui
