/*
 * Builds one log handle on first use and returns it thereafter.
 */
#include "pipeline/voice-log.hpp"

namespace pipeline {

const platform::SystemLogHandle& voiceLog() {
    static const platform::SystemLogHandle handle("app.quillbay", "voice");
    return handle;
}

}  // namespace pipeline
