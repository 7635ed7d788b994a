#pragma once
// What every PocketTTS stream delivers, and how the synthesiser's static entry points find
// the model store of the manager call in progress: a binding for the calling thread, saved
// and restored around one operation, so bindings nest and two threads each see their own.
// The entry points copy what they need from the store before work moves to another thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace sonavel {

class PocketTtsModelStore;

namespace PocketTtsSynthesizer {

// One decoded frame: 1920 mono samples at 24 kHz.
struct AudioFrame {
    std::vector<float> samples;
    std::int64_t frameIndex = 0;                   // step within its chunk, from 0 in every chunk
    std::int64_t chunkIndex = 0;                   // chunk of the text, from 0
    std::int64_t chunkCount = 0;                   // chunks that text was cut into
    std::optional<std::int64_t> utteranceIndex;    // the session's text number; absent in streaming synthesis
    bool operator==(const AudioFrame&) const = default;
};

namespace Context {
// The store bound for this thread, or null.
std::shared_ptr<PocketTtsModelStore> modelStore();
// Binds store until destroyed, then restores what was bound before.
class Binding {
public:
    explicit Binding(std::shared_ptr<PocketTtsModelStore> store);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

private:
    std::shared_ptr<PocketTtsModelStore> saved_;
};
}  // namespace Context

// The bound store; throws PocketTTSError::processingFailed("PocketTtsSynthesizer requires a
// model store context.") outside every binding.
std::shared_ptr<PocketTtsModelStore> requiredModelStore();

// Runs operation with store bound; its result or error comes out unchanged.
template <typename Operation>
decltype(auto) withModelStore(std::shared_ptr<PocketTtsModelStore> store, Operation&& operation) {
    const Context::Binding binding(std::move(store));
    return std::forward<Operation>(operation)();
}

}  // namespace PocketTtsSynthesizer
}  // namespace sonavel
