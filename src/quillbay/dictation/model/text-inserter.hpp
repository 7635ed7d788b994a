#pragma once
// Types dictated text into the focused field of the frontmost application by pasting it:
// the user's pasteboard is saved, the text put there marked transient, Control-V posted
// in the current keyboard layout (Control-Shift-V into a terminal; Shift-Insert into
// xterm, which gets the text as the primary selection too), and 0.4 s later the user's
// pasteboard and selection come back unless something else wrote to them meanwhile.
// Password fields are refused. Main thread only; the main thread stays free during the
// wait.

#include <functional>
#include <memory>
#include <string>

#include "dictation/paste-key.hpp"
#include "dictation/pasteboard-swap.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/input/keyboard.hpp"
#include "quillbay/dictation/model/caret-locator.hpp"

namespace quillbay::dictation {

class TextInserter {
public:
    enum class Result {
        pasted,  // the text went to the pasteboard and the paste chord was posted
        passwordField,  // refused: the focus is, or may be, a password field; nothing touched
        empty,  // no text; nothing touched
    };

    static constexpr double restoreAfter = 0.4;  // seconds the text stays on the pasteboard

    struct Effects {
        std::shared_ptr<::dictation::PasteboardAccess> pasteboard;
        std::shared_ptr<::dictation::PasteboardAccess> selection;  // the primary selection; none: never used
        std::shared_ptr<platform::input::Keyboard> keyboard;
        CaretLocator::Effects locator;
        platform::MainQueue* queue = nullptr;
        std::shared_ptr<platform::Scheduler> scheduler;  // the clock of the wait

        static Effects live();
    };

    explicit TextInserter(Effects effects = Effects::live());

    // done runs on the main thread, after the wait when the text was pasted. Text made of
    // blanks is typed like any other; only no text at all is empty.
    void insert(const std::string& text, std::function<void(Result)> done);
    // Whether dictation must not type into the focus now.
    bool intoPasswordField() const;

private:
    void postPaste(::dictation::PasteKey::Target target);

    Effects effects_;
    platform::MainQueueTimer restore_;
};

}  // namespace quillbay::dictation
