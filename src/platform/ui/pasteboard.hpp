#pragma once
// The general pasteboard (the window system's clipboard), plain text only.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::ui {

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Replaces what the pasteboard holds with the text.
    virtual void setString(const std::string& text) = 0;
    // The plain text it holds, none when it holds no text.
    virtual std::optional<std::string> string() const = 0;

    // Qt's clipboard, made on first use; call it from the thread that draws.
    static std::shared_ptr<Pasteboard> general();
};

// Keeps the text in the process, for tests.
class MemoryPasteboard final : public Pasteboard {
public:
    void setString(const std::string& text) override;
    std::optional<std::string> string() const override;
    // How many times the contents were set.
    int changeCount() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> text_;
    int changes_ = 0;
};

}  // namespace platform::ui
