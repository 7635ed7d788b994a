#include "quillbay/dictation/model/dictation-monitor.hpp"

#include "dictation/escape-policy.hpp"
#include "quillbay/program/input-trust.hpp"

namespace quillbay::dictation {
namespace {

using ::dictation::ModifierEvent;
namespace ModifierKey = ::dictation::ModifierKey;
namespace Modifier = platform::input::Modifier;

std::uint32_t modifierKeys(std::uint32_t held) {
    std::uint32_t keys = 0;
    if (held & Modifier::shift) keys |= ModifierKey::shift;
    if (held & Modifier::control) keys |= ModifierKey::control;
    if (held & Modifier::alt) keys |= ModifierKey::alt;
    if (held & Modifier::super) keys |= ModifierKey::super;
    return keys;
}

}  // namespace

DictationMonitor::Effects DictationMonitor::Effects::live() {
    Effects effects;
    effects.queue = &platform::MainQueue::shared();
    effects.scheduler = platform::Scheduler::shared();
    effects.events = platform::input::EventMonitor::live(*effects.queue);
    effects.hotkeys = &HotkeyCenter::shared();
    effects.trusted = program::Trust::live;
    effects.startsWatchingInBackground = true;
    return effects;
}

DictationMonitor::DictationMonitor(Effects effects) : effects_(std::move(effects)) {}

DictationMonitor::~DictationMonitor() { stop(); }

void DictationMonitor::start() {
    if (!monitors_.empty() || grantPoll_ || installing_) return;
    if (effects_.trusted()) {
        installMonitors();
        return;
    }
    // The monitor never asks for trust; it only waits for it.
    grantPoll_ = std::make_unique<platform::MainQueueTimer>(*effects_.queue, effects_.scheduler);
    grantPoll_->scheduleRepeating(platform::Scheduler::seconds(grantPollInterval),
                                  [this, weak = std::weak_ptr<bool>(alive_)] {
                                      if (weak.expired() || !effects_.trusted()) return;
                                      grantPoll_.reset();
                                      installMonitors();
                                  });
}

void DictationMonitor::installMonitors() {
    // One monitor sees every application's events, this one's included, and takes none.
    auto handler = [this, weak = std::weak_ptr<bool>(alive_)](const platform::input::InputEvent& event) {
        if (!weak.expired()) handle(event);
    };
    if (!effects_.startsWatchingInBackground) {
        if (auto token = effects_.events->add(std::move(handler))) monitors_.push_back(*token);
        return;
    }
    installing_ = true;
    const std::uint64_t install = ++installs_;
    if (installer_.joinable()) installer_.join();
    installer_ = std::jthread([this, events = effects_.events, queue = effects_.queue, weak = std::weak_ptr<bool>(alive_),
                               handler = std::move(handler), install] {
        const auto token = events->add(handler);
        queue->post([this, events, weak, token, install] {
            const bool current = !weak.expired() && install == installs_;
            if (!current) {
                if (token) events->remove(*token);
                return;
            }
            installing_ = false;
            if (token) monitors_.push_back(*token);
        });
    });
}

void DictationMonitor::stop() {
    grantPoll_.reset();
    ++installs_;
    installing_ = false;
    for (auto token : monitors_) effects_.events->remove(token);
    monitors_.clear();
    dictating_ = false;
    releaseEscape();
    detector_ = ::dictation::DoubleTapDetector(maxPress, maxGap);
    keyCheck_ = ::dictation::CommandPressKeyCheck();
}

void DictationMonitor::handle(const platform::input::InputEvent& event) {
    using Kind = platform::input::InputEvent::Kind;
    const double t = event.time;
    ModifierEvent tap = ModifierEvent::otherKey(t);
    if (event.kind == Kind::keyDown) {
        if (dictating_ && ::dictation::EscapePolicy::consume(event.keysym, modifierKeys(event.modifiers), dictating_) &&
            onEscape)
            onEscape();
    } else if (event.kind == Kind::modifiersChanged) {
        const std::uint32_t held = modifierKeys(event.modifiers) & ModifierKey::examined;
        const bool wasHeld = commandHeld_;
        commandHeld_ = held & ModifierKey::control;
        if (held == ModifierKey::control && !wasHeld) {
            tap = keyCheck_.filter(ModifierEvent::commandDown(t), event.keyDowns);
        } else if (held == 0 && wasHeld) {
            // A key pressed while Control was down makes the release no tap.
            tap = keyCheck_.filter(ModifierEvent::commandUp(t), event.keyDowns);
        } else if (held == 0) {
            // Nothing was held: a release sent twice, which the detector ignores.
            tap = ModifierEvent::commandUp(t);
        }
    }
    if (detector_.handle(tap) && onDoubleTap) onDoubleTap();
}

void DictationMonitor::setDictating(bool dictating) {
    dictating_ = dictating;
    if (!dictating) {
        releaseEscape();
        return;
    }
    if (escapeHotkey_) return;
    escapeHotkey_ = effects_.hotkeys->registerTemporary(::dictation::EscapePolicy::escapeKey, 0,
                                                        [this, weak = std::weak_ptr<bool>(alive_)] {
                                                            if (!weak.expired() && dictating_ && onEscape) onEscape();
                                                        });
}

void DictationMonitor::releaseEscape() {
    if (!escapeHotkey_) return;
    effects_.hotkeys->unregister(*escapeHotkey_);
    escapeHotkey_.reset();
}

}  // namespace quillbay::dictation
