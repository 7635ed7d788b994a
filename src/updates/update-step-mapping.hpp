#pragma once
// The update engine's progress figures and errors as install steps and check failures.

#include <cstdint>
#include <exception>

#include "updates/update-install-step.hpp"
#include "updates/update-status.hpp"

namespace updates {

struct UpdateStepMapping {
    // The HTTP layer's failure, itself or beneath an engine error, by its kind; unknown otherwise.
    static UpdateStatus::Failure failure(const std::exception& error);
    // downloading with the bytes over the announced length, clamped to 0...1; 0 while
    // nothing was announced.
    static UpdateInstallStep downloading(std::uint64_t bytesDownloaded, std::uint64_t expectedContentLength);
    // extracting; the fraction is not shown.
    static UpdateInstallStep extracting(double progress);
};

}  // namespace updates
