#include "quillbay/dictation/model/text-inserter.hpp"

#include "dictation/password-field-policy.hpp"
#include "platform/ui/pasteboard.hpp"
#include "quillbay/dictation/model/general-pasteboard.hpp"

namespace quillbay::dictation {

TextInserter::Effects TextInserter::Effects::live() {
    Effects effects;
    effects.pasteboard = std::make_shared<GeneralPasteboard>();
    effects.selection = std::make_shared<GeneralPasteboard>(platform::ui::Pasteboard::selection());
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
    using Target = ::dictation::PasteKey::Target;
    const Target target = ::dictation::PasteKey::target(CaretLocator::focusedRole(effects_.locator),
                                                        effects_.keyboard->focusedWindowClass());
    auto pending = ::dictation::PasteboardSwap::put(text, *effects_.pasteboard);
    std::optional<::dictation::PasteboardSwap::Pending> selected;
    if (target == Target::xterm && effects_.selection) selected = ::dictation::PasteboardSwap::put(text, *effects_.selection);
    postPaste(target);
    // A newer write (the user copying or selecting something meanwhile) wins over the saved items.
    restore_.scheduleOnce(platform::Scheduler::seconds(restoreAfter),
                          [this, pending = std::move(pending), selected = std::move(selected), done = std::move(done)] {
                              ::dictation::PasteboardSwap::restore(pending, *effects_.pasteboard);
                              if (selected) ::dictation::PasteboardSwap::restore(*selected, *effects_.selection);
                              done(Result::pasted);
                          });
}

void TextInserter::postPaste(::dictation::PasteKey::Target target) {
    using Chord = platform::input::Keyboard::Chord;
    platform::input::Keyboard& keyboard = *effects_.keyboard;
    const auto v = [&] { return ::dictation::PasteKey::keyCode(keyboard.controlLayout()); };
    switch (target) {
    case ::dictation::PasteKey::Target::ordinary: keyboard.postChord(v(), Chord::control); return;
    case ::dictation::PasteKey::Target::terminal: keyboard.postChord(v(), Chord::controlShift); return;
    case ::dictation::PasteKey::Target::xterm:
        if (const std::uint32_t insert = keyboard.keyCodeOf(::dictation::PasteKey::insertKeysym)) {
            keyboard.postChord(insert, Chord::shift);
        } else {
            keyboard.postChord(v(), Chord::control);
        }
        return;
    }
}

bool TextInserter::intoPasswordField() const {
    if (::dictation::PasswordFieldPolicy::showsWebContent(effects_.keyboard->focusedWindowClass()))
        return ::dictation::PasswordFieldPolicy::refusesInWebContent(CaretLocator::focusedRole(effects_.locator));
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
