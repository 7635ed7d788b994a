// Another application for the dictation tests to type into: a window on the display in
// $DISPLAY with a line edit and a password line edit, exposed on the accessibility bus
// (with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1). It answers commands on standard input, one a
// line, each with one line on standard output:
//   focus plain | focus password   gives that field the keyboard focus ("focused")
//   text                           the plain field's text
//   caret                          the plain field's caret rectangle on the screen, "x y w h"
//   accessible                     "yes" once Qt serves the accessibility bus, else "no"
//   quit
// It prints "ready" once its window is shown and active.

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <iostream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle("text fields");
    auto* layout = new QVBoxLayout(&window);
    auto* plain = new QLineEdit(&window);
    plain->setObjectName("plain");
    plain->setText("before ");
    auto* password = new QLineEdit(&window);
    password->setObjectName("password");
    password->setEchoMode(QLineEdit::Password);
    layout->addWidget(plain);
    layout->addWidget(password);
    window.setGeometry(40, 60, 320, 120);
    window.show();
    window.activateWindow();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            application.quit();
            return;
        }
        pending.append(buffer, std::size_t(count));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "focus plain" || command == "focus password") {
                window.activateWindow();
                QLineEdit* field = command == "focus plain" ? plain : password;
                field->setFocus(Qt::OtherFocusReason);
                field->end(false);
                std::cout << "focused" << std::endl;
            } else if (command == "text") {
                std::cout << plain->text().toStdString() << std::endl;
            } else if (command == "caret") {
                const QRect caret = plain->inputMethodQuery(Qt::ImCursorRectangle).toRect();
                const QPoint origin = plain->mapToGlobal(caret.topLeft());
                std::cout << origin.x() << " " << origin.y() << " " << caret.width() << " " << caret.height() << std::endl;
            } else if (command == "accessible") {
                // Qt joins the bus a moment after the window shows, and sends no focus event before.
                std::cout << (QAccessible::isActive() ? "yes" : "no") << std::endl;
            } else if (command == "quit") {
                application.quit();
            }
        }
    });
    QTimer::singleShot(0, [&] {
        std::cout << "ready" << std::endl;
    });
    return application.exec();
}
