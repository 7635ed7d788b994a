// The start-up benchmark's peer: the least Qt program with a tray item and a menu of twelve
// entries, started the same way as quillbay.

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    QMenu menu;
    for (int i = 0; i < 12; ++i) menu.addAction(QStringLiteral("Entry %1").arg(i + 1));
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::black);
    QSystemTrayIcon tray;
    tray.setIcon(QIcon(pixmap));
    tray.setContextMenu(&menu);
    tray.show();
    return application.exec();
}
