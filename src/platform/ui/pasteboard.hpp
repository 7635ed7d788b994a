#pragma once
// The general pasteboard (the window system's clipboard): plain text, or items of data
// under MIME types, and a count that moves with every change of the contents, whoever
// made it. X11 holds one item: several written at once become one with all their types.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

// One item: its bytes under each MIME type.
using PasteboardItem = std::map<std::string, std::string>;

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Replaces what the pasteboard holds with the text.
    virtual void setString(const std::string& text) = 0;
    // The plain text it holds, none when it holds no text.
    virtual std::optional<std::string> string() const = 0;

    virtual long changeCount() const = 0;
    // Every item with every type it holds data for; none when it is empty.
    virtual std::vector<PasteboardItem> items() const = 0;
    // Replaces the contents with the item; the change count after writing.
    virtual long write(const PasteboardItem& item) = 0;
    // Replaces the contents with the items, in order; none leaves it empty.
    virtual void replace(const std::vector<PasteboardItem>& items) = 0;

    // Qt's clipboard, made on first use; call it from the thread that draws. Changes other
    // applications make are counted as the event loop learns of them.
    static std::shared_ptr<Pasteboard> general();
    // X11's primary selection (what a middle click or xterm's Shift-Insert pastes), likewise.
    static std::shared_ptr<Pasteboard> selection();
};

// Keeps the items in the process, for tests; several items stay several.
class MemoryPasteboard final : public Pasteboard {
public:
    void setString(const std::string& text) override;
    std::optional<std::string> string() const override;
    long changeCount() const override;
    std::vector<PasteboardItem> items() const override;
    long write(const PasteboardItem& item) override;
    void replace(const std::vector<PasteboardItem>& items) override;

private:
    mutable std::mutex lock_;
    std::vector<PasteboardItem> items_;
    long changes_ = 0;
};

}  // namespace platform::ui
