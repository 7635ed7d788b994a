#pragma once
// Echo removal over audio that arrives in pieces: microphone and reference samples wait
// until a whole model call's worth is there, the model runs call by call carrying its
// recurrent state tensors ("in_<name>" in, "out_<name>" out, found in the model's
// description), the model's 256-sample latency is dropped at the start of a clip, and the
// end of a clip pushes padding through, so that a clip gives back exactly as many samples
// as went in.
//
// enhance, flush and reset run one at a time, in arrival order, across the model calls; a
// caller whose token is cancelled while it waits leaves the queue. An error inside enhance
// or flush (cancellation at a model call included) clears the clip.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/operation-gate.hpp"
#include "platform/ml/model.hpp"

namespace sonavel {

class LocalVqeStream {
public:
    // Checks the model's contract; throws LocalVqeError modelLoadingFailed naming what is
    // wrong, and the allocator's errors.
    LocalVqeStream(platform::Model model, std::int64_t samplesPerCall);

    std::int64_t samplesPerCall() const { return samplesPerCall_; }
    std::size_t stateCount() const { return stateNames_.size(); }
    // The state names, ascending.
    const std::vector<std::string>& stateNames() const { return stateNames_; }
    // Operations holding the gate or waiting for it.
    std::size_t operationCount() const { return gate_.operationCount(); }

    // The enhanced samples that became ready, possibly none. Throws LocalVqeError
    // lengthMismatch (before anything else) for arrays of different lengths,
    // modelProcessingFailed, and platform::CancellationError.
    std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference,
                               const platform::CancellationToken& token = {});
    // Ends the clip: everything still owed for it.
    std::vector<float> flush(const platform::CancellationToken& token = {});
    // Drops the clip without output.
    void reset(const platform::CancellationToken& token = {});

private:
    template <class Body>
    auto underGate(const platform::CancellationToken& token, Body&& body);
    std::vector<float> runCall(std::span<const float> mic, std::span<const float> reference,
                               const platform::CancellationToken& token);
    void makeZeroStates();
    void emit(std::vector<float>& result);
    void clearClip();

    platform::Model model_;
    const std::int64_t samplesPerCall_;
    std::shared_ptr<platform::MultiArray> micInput_;
    std::shared_ptr<platform::MultiArray> refInput_;
    std::vector<std::string> stateNames_;
    std::map<std::string, platform::MultiArray::Shape> stateShapes_;
    std::map<std::string, std::shared_ptr<platform::MultiArray>> states_;
    std::vector<float> pendingMic_;
    std::vector<float> pendingRef_;
    std::int64_t leadingSamplesToDrop_;
    std::int64_t samplesIn_ = 0;
    std::int64_t samplesOut_ = 0;
    platform::OperationGate gate_;
};

}  // namespace sonavel
