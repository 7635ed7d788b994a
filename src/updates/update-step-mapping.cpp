/*
 * Translates engine errors and download figures into the types the user-facing code reads, leaving
 * the sorting of HTTP errors to Failure::of.
 */
#include "updates/update-step-mapping.hpp"

#include <algorithm>

#include "updates/engine/update-engine-error.hpp"

namespace updates {

UpdateStatus::Failure UpdateStepMapping::failure(const std::exception& error) {
    if (dynamic_cast<const platform::HttpError*>(&error)) return UpdateStatus::Failure::of(error);
    // Looks one level down only; an underlying error that is not an HttpError still comes out as
    // unknown.
    if (const auto* engine = dynamic_cast<const UpdateEngineError*>(&error); engine && engine->underlying())
        return UpdateStatus::Failure::of(*engine->underlying());
    return UpdateStatus::Failure::unknown();
}

UpdateInstallStep UpdateStepMapping::downloading(std::uint64_t bytesDownloaded, std::uint64_t expectedContentLength) {
    // Dividing 0 by 0 would give not-a-number, which clamp passes through.
    if (expectedContentLength == 0) return UpdateInstallStep::downloading(0);
    // Converted before dividing, since whole-number division would turn 50 of 200 into 0 instead
    // of 0.25.
    const double fraction = static_cast<double>(bytesDownloaded) / static_cast<double>(expectedContentLength);
    return UpdateInstallStep::downloading(std::clamp(fraction, 0.0, 1.0));
}

UpdateInstallStep UpdateStepMapping::extracting(double) { return UpdateInstallStep::extracting(); }

}  // namespace updates
