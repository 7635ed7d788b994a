/*
 * Keeps one model store pointer per thread. A Binding swaps its store in and moves the earlier one
 * back when destroyed, so bindings must end in reverse order, on the thread that made them.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-context.hpp"

#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

namespace sonavel::PocketTtsSynthesizer {
namespace {
thread_local std::shared_ptr<PocketTtsModelStore> boundStore;
}

namespace Context {

std::shared_ptr<PocketTtsModelStore> modelStore() { return boundStore; }

Binding::Binding(std::shared_ptr<PocketTtsModelStore> store) : saved_(std::exchange(boundStore, std::move(store))) {}
Binding::~Binding() { boundStore = std::move(saved_); }

}  // namespace Context

std::shared_ptr<PocketTtsModelStore> requiredModelStore() {
    auto store = Context::modelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return store;
}

}  // namespace sonavel::PocketTtsSynthesizer
