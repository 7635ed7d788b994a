/*
 * Checks how the update engine's byte counts and exceptions become the install steps and failure
 * reasons shown to the user. Results are compared with values built directly through
 * UpdateInstallStep and UpdateStatus::Failure.
 */
#include "updates/update-step-mapping.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "updates/engine/update-engine-error.hpp"

namespace updates {
namespace {

using Failure = UpdateStatus::Failure;
using platform::HttpError;
using platform::HttpErrorKind;

// An announced length of 0 gives fraction 0 instead of a division by zero, and more bytes than
// announced count as complete: 300 of 200 equals 1. Extraction drops its own fraction.
TEST(UpdateStepMapping, DownloadFractionOfTheAnnouncedLength) {
    EXPECT_EQ(UpdateStepMapping::downloading(50, 0), UpdateInstallStep::downloading(0));
    EXPECT_EQ(UpdateStepMapping::downloading(50, 200), UpdateInstallStep::downloading(0.25));
    EXPECT_EQ(UpdateStepMapping::downloading(300, 200), UpdateInstallStep::downloading(1));
    EXPECT_EQ(UpdateStepMapping::downloading(UINT64_MAX, 3), UpdateInstallStep::downloading(1));
    EXPECT_EQ(UpdateStepMapping::extracting(0.7), UpdateInstallStep::extracting());
}

// An engine error is judged by the HTTP error it wraps, here a DNS failure that becomes
// unreachable; without one it is unknown.
TEST(UpdateStepMapping, FailuresOfTheHttpLayerItselfOrBeneathAnEngineError) {
    const HttpError lost(HttpErrorKind::networkConnectionLost, "https://updates.example", "");
    const HttpError dns(HttpErrorKind::dnsLookupFailed, "https://updates.example", "");
    EXPECT_EQ(UpdateStepMapping::failure(lost), Failure::offline());
    EXPECT_EQ(UpdateStepMapping::failure(UpdateEngineError(UpdateEngineError::Code::feedFailed, "x.", dns)),
              Failure::unreachable());
    EXPECT_EQ(UpdateStepMapping::failure(UpdateEngineError(UpdateEngineError::Code::archiveRefused, "x.")), Failure::unknown());
    EXPECT_EQ(UpdateStepMapping::failure(std::runtime_error("another domain")), Failure::unknown());
}

}  // namespace
}  // namespace updates
