#include "quillbay/dictation/model/general-pasteboard.hpp"

namespace quillbay::dictation {

namespace PasteboardSwap = ::dictation::PasteboardSwap;

std::vector<::dictation::PasteboardItemData> GeneralPasteboard::items() const {
    std::vector<::dictation::PasteboardItemData> items;
    for (auto& item : pasteboard_->items()) items.push_back({std::move(item)});
    return items;
}

long GeneralPasteboard::write(const ::dictation::PasteboardItemData& item) {
    platform::ui::PasteboardItem mime;
    for (const auto& [type, bytes] : item.types) {
        if (type == PasteboardSwap::stringType) {
            mime[utf8Text] = bytes;
            mime[plainText] = bytes;
        } else if (type == PasteboardSwap::transientType) {
            mime[type] = bytes;
            mime[passwordManagerHint] = "secret";
        } else {
            mime[type] = bytes;
        }
    }
    return pasteboard_->write(mime);
}

void GeneralPasteboard::replace(const std::vector<::dictation::PasteboardItemData>& items) {
    std::vector<platform::ui::PasteboardItem> mime;
    for (const auto& item : items) mime.push_back(item.types);
    pasteboard_->replace(mime);
}

}  // namespace quillbay::dictation
