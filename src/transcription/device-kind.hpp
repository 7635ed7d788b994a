#pragma once
// The kinds of device a sentence about the device may name.

namespace transcription {

enum class DeviceKind { iPhone, iPad };

}  // namespace transcription
