#include "platform/ui/pasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "platform/ui/application.hpp"

namespace platform::ui {
namespace {

class QtPasteboard final : public Pasteboard {
public:
    void setString(const std::string& text) override {
        ensureApplication();
        QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
    }

    std::optional<std::string> string() const override {
        ensureApplication();
        const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText()) return std::nullopt;
        return data->text().toStdString();
    }
};

}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::general() {
    static const auto pasteboard = std::make_shared<QtPasteboard>();
    return pasteboard;
}

void MemoryPasteboard::setString(const std::string& text) {
    std::lock_guard guard(lock_);
    text_ = text;
    ++changes_;
}

std::optional<std::string> MemoryPasteboard::string() const {
    std::lock_guard guard(lock_);
    return text_;
}

int MemoryPasteboard::changeCount() const {
    std::lock_guard guard(lock_);
    return changes_;
}

}  // namespace platform::ui
