#pragma once
// The recording phases the live panel tells apart, without their payloads.

namespace quillbay {

struct PanelHold {
    enum class Phase { idle, requesting, recording, saving, saved, failed };
};

}  // namespace quillbay
