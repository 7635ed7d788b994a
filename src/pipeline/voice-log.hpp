#pragma once
// The system log of voice recognition: subsystem "app.quillbay", category "voice".

#include "platform/log/system-log.hpp"

namespace pipeline {

const platform::SystemLogHandle& voiceLog();

}  // namespace pipeline
