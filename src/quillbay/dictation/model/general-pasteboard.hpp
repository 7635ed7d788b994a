#pragma once
// Dictation's pasteboard protocol over the desktop's clipboard. The text type becomes
// UTF-8 plain text (served as UTF8_STRING too) and the transient marker its own MIME type,
// with the hint KDE's clipboard history reads beside it; what the user had is saved and
// put back under the MIME types it came with.

#include <memory>

#include "dictation/pasteboard-swap.hpp"
#include "platform/ui/pasteboard.hpp"

namespace quillbay::dictation {

class GeneralPasteboard final : public ::dictation::PasteboardAccess {
public:
    inline static constexpr const char* utf8Text = "text/plain;charset=utf-8";
    inline static constexpr const char* plainText = "text/plain";  // what X11 clients ask for as UTF8_STRING
    inline static constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";

    explicit GeneralPasteboard(std::shared_ptr<platform::ui::Pasteboard> pasteboard = platform::ui::Pasteboard::general())
        : pasteboard_(std::move(pasteboard)) {}

    long changeCount() const override { return pasteboard_->changeCount(); }
    std::vector<::dictation::PasteboardItemData> items() const override;
    long write(const ::dictation::PasteboardItemData& item) override;
    void replace(const std::vector<::dictation::PasteboardItemData>& items) override;

private:
    std::shared_ptr<platform::ui::Pasteboard> pasteboard_;
};

}  // namespace quillbay::dictation
