#include "platform/ui/pasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <qpa/qplatformnativeinterface.h>

#include <cstdint>
#include <set>

#include "platform/ui/application.hpp"

namespace platform::ui {
namespace {

constexpr const char* plainText = "text/plain";

// What Qt lists among a clipboard's formats without it being data: the X11 selection
// protocol's own targets, and the image form Qt makes up from any image format.
bool isData(const QString& format) {
    static const std::set<QString> notData = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INCR",
                                              "application/x-qt-image"};
    return !notData.count(format);
}

// Qt claims an X selection with the last server time it has heard of. When another client
// took the selection after that (the user selected or copied something a moment ago, and
// the notice is still on its way), the server ignores the older claim and the other client
// keeps the selection: whatever pastes next gets its contents, not ours. Qt's time is moved
// to the server's current one first.
void catchUpWithTheServerTime() {
    if (QGuiApplication::platformName() != "xcb") return;
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!native || !screen) return;
    using SetAppTime = void (*)(QScreen*, std::uint32_t);
    const auto setAppTime =
        reinterpret_cast<SetAppTime>(reinterpret_cast<void (*)()>(native->nativeResourceFunctionForScreen("setapptime")));
    const auto now = static_cast<std::uint32_t>(reinterpret_cast<quintptr>(native->nativeResourceForScreen("gettimestamp", screen)));
    if (setAppTime && now != 0) setAppTime(screen, now);
}

class QtPasteboard final : public Pasteboard {
public:
    explicit QtPasteboard(QClipboard::Mode mode) : mode_(mode) {
        ensureApplication();
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [this](QClipboard::Mode changed) {
            if (changed == mode_) ++changes_;
        });
    }

    void setString(const std::string& text) override {
        catchUpWithTheServerTime();
        QGuiApplication::clipboard()->setText(QString::fromStdString(text), mode_);
    }

    std::optional<std::string> string() const override {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode_);
        if (!data || !data->hasText()) return std::nullopt;
        return data->text().toStdString();
    }

    long changeCount() const override { return changes_; }

    std::vector<PasteboardItem> items() const override {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode_);
        if (!data) return {};
        const QStringList formats = data->formats();
        if (formats.isEmpty()) return {};
        PasteboardItem item;
        for (const QString& format : formats) {
            if (!isData(format)) continue;
            const QByteArray bytes = data->data(format);
            if (!bytes.isEmpty()) item[format.toStdString()] = bytes.toStdString();
        }
        return {item};
    }

    long write(const PasteboardItem& item) override {
        replace({item});
        return changes_;
    }

    void replace(const std::vector<PasteboardItem>& items) override {
        catchUpWithTheServerTime();
        if (items.empty()) {
            QGuiApplication::clipboard()->clear(mode_);
            return;
        }
        auto* data = new QMimeData;
        for (const PasteboardItem& item : items)
            for (const auto& [type, bytes] : item) {
                const QString format = QString::fromStdString(type);
                if (!data->hasFormat(format)) data->setData(format, QByteArray::fromStdString(bytes));
            }
        QGuiApplication::clipboard()->setMimeData(data, mode_);
    }

private:
    const QClipboard::Mode mode_;
    long changes_ = 0;
};

}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::general() {
    static const auto pasteboard = std::make_shared<QtPasteboard>(QClipboard::Clipboard);
    return pasteboard;
}

std::shared_ptr<Pasteboard> Pasteboard::selection() {
    static const auto pasteboard = std::make_shared<QtPasteboard>(QClipboard::Selection);
    return pasteboard;
}

void MemoryPasteboard::setString(const std::string& text) { write({{plainText, text}}); }

std::optional<std::string> MemoryPasteboard::string() const {
    std::lock_guard guard(lock_);
    for (const auto& item : items_)
        if (auto found = item.find(plainText); found != item.end()) return found->second;
    return std::nullopt;
}

long MemoryPasteboard::changeCount() const {
    std::lock_guard guard(lock_);
    return changes_;
}

std::vector<PasteboardItem> MemoryPasteboard::items() const {
    std::lock_guard guard(lock_);
    return items_;
}

long MemoryPasteboard::write(const PasteboardItem& item) {
    std::lock_guard guard(lock_);
    items_ = {item};
    return ++changes_;
}

void MemoryPasteboard::replace(const std::vector<PasteboardItem>& items) {
    std::lock_guard guard(lock_);
    items_ = items;
    ++changes_;
}

}  // namespace platform::ui
