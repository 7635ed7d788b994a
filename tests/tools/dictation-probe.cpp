// Dictation's insertion with everything live, as the application runs it: a Qt program on
// the display in $DISPLAY whose clipboard the other applications paste from. It answers
// commands on standard input, one a line, each with one line on standard output:
//   focus                      what is known of the focus: "unreadable", "field" or "field <subrole>"
//   insert TEXT                types TEXT; answers "pasted", "passwordField" or "empty"
//   insert-copying COPY TEXT   the same, and right after the paste key another program
//                              copies COPY to the clipboard (xclip)
//   quit
// It prints "ready" once it listens to the accessibility bus.

#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "platform/concurrency/main-queue.hpp"
#include "platform/input/keyboard.hpp"
#include "platform/ui/application.hpp"
#include "quillbay/dictation/text-inserter.hpp"
#include "support/support.hpp"

using quillbay::dictation::TextInserter;

namespace {

// The live keyboard, with another program copying to the clipboard right after the chord.
class CopyingKeyboard final : public platform::input::Keyboard {
public:
    explicit CopyingKeyboard(std::shared_ptr<platform::input::Keyboard> live) : live_(std::move(live)) {}
    std::map<std::uint32_t, std::string> controlLayout() override { return live_->controlLayout(); }
    void postControlChord(std::uint32_t keycode) override {
        live_->postControlChord(keycode);
        // xclip stays behind to serve what it copied: it must not keep our pipes open.
        if (copy) testsupport::runCommand({"sh", "-c", "xclip -selection clipboard -i >/dev/null 2>&1"}, *copy);
        copy.reset();
    }
    bool grabbedElsewhere() override { return live_->grabbedElsewhere(); }
    bool available() override { return live_->available(); }

    std::optional<std::string> copy;

private:
    std::shared_ptr<platform::input::Keyboard> live_;
};

const char* nameOf(TextInserter::Result result) {
    switch (result) {
    case TextInserter::Result::pasted:
        return "pasted";
    case TextInserter::Result::passwordField:
        return "passwordField";
    case TextInserter::Result::empty:
        return "empty";
    }
    return "?";
}

// The application keeps answering for its clipboard while it waits for a command.
void serveEvents(platform::MainQueue& queue) {
    platform::ui::processEvents(10);
    queue.runPending();
}

// The next line of standard input, serving events meanwhile; none at its end.
std::optional<std::string> nextLine(platform::MainQueue& queue) {
    static std::string pending;
    for (;;) {
        if (auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 0) > 0) {
            char buffer[256];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) return std::nullopt;
            pending.append(buffer, std::size_t(count));
            continue;
        }
        serveEvents(queue);
    }
}

}  // namespace

int main() {
    platform::ui::ensureApplication();
    auto& queue = platform::MainQueue::shared();
    auto effects = TextInserter::Effects::live();
    auto keyboard = std::make_shared<CopyingKeyboard>(effects.keyboard);
    effects.keyboard = keyboard;
    TextInserter inserter(effects);
    if (!effects.locator.accessibility->reachable()) {
        std::cerr << "the accessibility bus does not answer\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    while (auto next = nextLine(queue)) {
        const std::string& line = *next;
        if (line == "quit") break;
        if (line == "focus") {
            const auto focus = quillbay::dictation::CaretLocator::focus(effects.locator);
            if (focus.kind == dictation::PasswordFieldPolicy::Focus::Kind::unreadable)
                std::cout << "unreadable" << std::endl;
            else
                std::cout << "field" << (focus.subrole ? " " + *focus.subrole : "") << std::endl;
            continue;
        }
        std::string text;
        if (line.rfind("insert-copying ", 0) == 0) {
            const auto rest = line.substr(15);
            const auto space = rest.find(' ');
            keyboard->copy = rest.substr(0, space);
            text = space == std::string::npos ? "" : rest.substr(space + 1);
        } else if (line.rfind("insert ", 0) == 0) {
            text = line.substr(7);
        } else {
            std::cout << "unknown command" << std::endl;
            continue;
        }
        std::optional<TextInserter::Result> result;
        inserter.insert(text, [&](TextInserter::Result r) { result = r; });
        // The clipboard answers the other application's paste from Qt's event loop.
        while (!result) serveEvents(queue);
        // Changes other clients made are counted once Qt has heard of them.
        platform::ui::processEvents(50);
        std::cout << nameOf(*result) << std::endl;
    }
    return 0;
}
