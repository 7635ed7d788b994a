/*
 * Swaps the text in for the pasteboard's items and later puts them back, using the change count
 * its own write returned to notice other writers.
 */
#include "dictation/pasteboard-swap.hpp"

namespace dictation {

PasteboardSwap::Pending PasteboardSwap::put(const std::string& text, PasteboardAccess& pasteboard) {
    Pending pending;
    // Has to precede write(), which replaces everything.
    pending.saved = pasteboard.items();
    PasteboardItemData item;
    item.types[stringType] = text;
    item.types[transientType] = "";
    pending.ours = pasteboard.write(item);
    return pending;
}

bool PasteboardSwap::restore(const Pending& pending, PasteboardAccess& pasteboard) {
    if (pasteboard.changeCount() != pending.ours) return false;
    pasteboard.replace(pending.saved);
    return true;
}

}  // namespace dictation
