#include "quillbay/dictation/text-inserter.hpp"

#include "dictation/password-field-policy.hpp"
#include "dictation/paste-key.hpp"
#include "quillbay/dictation/general-pasteboard.hpp"

namespace quillbay::dictation {

TextInserter::Effects TextInserter::Effects::live() {
    Effects effects;
    effects.pasteboard = std::make_shared<GeneralPasteboard>();
    effects.keyboard = platform::input::Keyboard::live();
    effects.locator = CaretLocator::Effects::live();
    effects.queue = &platform::MainQueue::shared();
    effects.scheduler = platform::Scheduler::shared();
    return effects;
}

TextInserter::TextInserter(Effects effects) : effects_(std::move(effects)), restore_(*effects_.queue, effects_.scheduler) {}

void TextInserter::insert(const std::string& text, std::function<void(Result)> done) {
    if (text.empty()) {
        done(Result::empty);
        return;
    }
    if (intoPasswordField()) {
        done(Result::passwordField);
        return;
    }
    auto pending = ::dictation::PasteboardSwap::put(text, *effects_.pasteboard);
    postPaste();
    // A newer write (the user copying something meanwhile) wins over the saved items.
    restore_.scheduleOnce(platform::Scheduler::seconds(restoreAfter),
                          [this, pending = std::move(pending), done = std::move(done)] {
                              ::dictation::PasteboardSwap::restore(pending, *effects_.pasteboard);
                              done(Result::pasted);
                          });
}

void TextInserter::postPaste() {
    effects_.keyboard->postControlChord(::dictation::PasteKey::keyCode(effects_.keyboard->controlLayout()));
}

bool TextInserter::intoPasswordField() const {
    const auto focus = CaretLocator::focus(effects_.locator);
    // Another client holding the keyboard stands for secure input; who holds it is
    // unknown, so it may be the frontmost application. Only an unreadable focus needs to
    // know: finding out grabs the keyboard for a moment, which the focused application
    // sees as its focus going and coming back.
    const bool secureInputOn =
        focus.kind == ::dictation::PasswordFieldPolicy::Focus::Kind::unreadable && effects_.keyboard->grabbedElsewhere();
    return ::dictation::PasswordFieldPolicy::refuses(focus, secureInputOn, std::nullopt);
}

}  // namespace quillbay::dictation
