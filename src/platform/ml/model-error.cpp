/*
 * Turns an error case and its two texts into one English sentence. The constructor composes it
 * once and stores it, so what() only hands out a pointer and formats nothing while an exception is
 * being handled.
 */
#include "platform/ml/model-error.hpp"

#include <fmt/format.h>

namespace platform {
namespace {

// The case decides what subject and detail mean. Where a sentence leaves detail out, as for
// missingFeature, the caller can still read it through detail().
std::string describe(ModelError::Case errorCase, const std::string& subject, const std::string& detail) {
    switch (errorCase) {
        case ModelError::Case::bundleNotFound: return fmt::format("No model bundle at {}.", subject);
        case ModelError::Case::bundleIncomplete:
            return fmt::format("The model bundle at {} is incomplete: coremldata.bin is missing.", subject);
        case ModelError::Case::unsupportedBundle:
            // Model::load and compileModel give no detail when every backend has declined, so the
            // sentence must also end well without a reason.
            if (detail.empty()) return fmt::format("No model backend on this system can run the model bundle at {}.", subject);
            return fmt::format("No model backend on this system can run the model bundle at {}: {}.", subject, detail);
        case ModelError::Case::damagedBundle: return fmt::format("The model bundle at {} is damaged: {}.", subject, detail);
        case ModelError::Case::unknownFunction:
            return fmt::format("The model bundle at {} has no function named {}.", subject, detail);
        case ModelError::Case::missingFeature: return fmt::format("The feature {} is required but absent.", subject);
        case ModelError::Case::featureShapeMismatch:
            return fmt::format("The feature {} has a shape the model does not accept: {}.", subject, detail);
        case ModelError::Case::outputBackingRejected:
            return fmt::format("The output backing for {} does not match the output: {}.", subject, detail);
        case ModelError::Case::notStateful: return fmt::format("The model at {} keeps no state.", subject);
        case ModelError::Case::stateRequired:
            return fmt::format("The model at {} keeps a state; run it with one made by makeState().", subject);
        case ModelError::Case::stateMismatch:
            return fmt::format("The state given to the model at {} was made for other state buffers.", subject);
    }
    // Reached only by a value outside the enumeration, which gets an empty description.
    return {};
}

}  // namespace

// Members are initialised in the order they are declared. describe reads the members because the
// parameters have been moved from by then, so description_ must stay declared last.
ModelError::ModelError(Case errorCase, std::string subject, std::string detail)
    : case_(errorCase), subject_(std::move(subject)), detail_(std::move(detail)), description_(describe(case_, subject_, detail_)) {}

}  // namespace platform
