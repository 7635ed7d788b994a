#pragma once
// Typing text by pasting it: the pasteboard's items are saved, the text goes there alone
// (marked transient, so clipboard histories skip it), and afterwards the saved items come
// back unless someone else wrote to the pasteboard in the meantime.

#include <map>
#include <string>
#include <vector>

namespace dictation {

// One pasteboard item as saved: its bytes under each type.
struct PasteboardItemData {
    std::map<std::string, std::string> types;
    bool operator==(const PasteboardItemData&) const = default;
};

class PasteboardAccess {
public:
    virtual ~PasteboardAccess() = default;
    // Moves on with every write, ours and others'.
    virtual long changeCount() const = 0;
    virtual std::vector<PasteboardItemData> items() const = 0;
    // Replaces the whole pasteboard with the one item; the change count after writing.
    virtual long write(const PasteboardItemData& item) = 0;
    // Replaces the whole pasteboard with the items, in order; none leaves it empty.
    virtual void replace(const std::vector<PasteboardItemData>& items) = 0;
};

namespace PasteboardSwap {

inline constexpr const char* stringType = "public.utf8-plain-text";  // the text, as UTF-8
inline constexpr const char* transientType = "org.nspasteboard.TransientType";  // empty data beside it

struct Pending {
    std::vector<PasteboardItemData> saved;  // what the pasteboard held, in order
    long ours = 0;  // the change count right after the text went there
};

Pending put(const std::string& text, PasteboardAccess& pasteboard);
// Puts the saved items back when nobody wrote since; whether it did.
bool restore(const Pending& pending, PasteboardAccess& pasteboard);

}  // namespace PasteboardSwap
}  // namespace dictation
