#include "platform/ui/application.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <cstdlib>

#include "platform/desktop/file-manager.hpp"
#include "platform/process/child-process.hpp"
#include "platform/ui/detail/text.hpp"
#include "platform/ui/typefaces.hpp"

namespace platform::ui {

namespace {

std::map<std::string, QString>& loadedFamilies() {
    static std::map<std::string, QString> families;
    return families;
}

}  // namespace

void ensureApplication() {
    if (!QCoreApplication::instance()) {
        if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "quillbay";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    static bool fontsLoaded = false;
    if (fontsLoaded) return;
    for (const auto& file : typefaceFiles()) {
        int id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
        if (id < 0) throw TypefaceError(file);
        auto families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) throw TypefaceError(file);
        loadedFamilies()[file.string()] = families.front();
    }
    fontsLoaded = true;
}

namespace detail {

QString familyOfFile(const std::filesystem::path& file) {
    ensureApplication();
    auto found = loadedFamilies().find(file.string());
    if (found == loadedFamilies().end()) throw TypefaceError(file);
    return found->second;
}

}  // namespace detail

void processEvents(int milliseconds) {
    ensureApplication();
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, std::max(1, milliseconds));
    } while (timer.elapsed() < milliseconds);
}

bool openWebAddress(const std::string& address) {
    QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http") || url.host().isEmpty()) return false;
    ensureApplication();
    return QDesktopServices::openUrl(url);
}

bool openFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return false;
    return startDetached("xdg-open", {std::filesystem::absolute(path).string()});
}

bool revealFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return false;
    if (showItemsInFileManager({fileUri(path)})) return true;
    const bool isFolder = std::filesystem::is_directory(path, error);
    return openFile(isFolder ? path : std::filesystem::absolute(path).parent_path());
}

const char* platformName() {
    ensureApplication();
    static std::string name = QGuiApplication::platformName().toStdString();
    return name.c_str();
}

}  // namespace platform::ui
