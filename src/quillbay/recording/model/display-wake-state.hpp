#pragma once
// The display wake rule as a value: a recording that starts holds the display awake, one
// that ends lets it sleep, whatever came before.

namespace quillbay {

enum class DisplayWakeAssertionState { idle, held };
enum class DisplayWakeAssertionEvent { recordingStarted, recordingEnded };

constexpr DisplayWakeAssertionState reduceDisplayWakeAssertionState(DisplayWakeAssertionState,
                                                                    DisplayWakeAssertionEvent event) {
    return event == DisplayWakeAssertionEvent::recordingStarted ? DisplayWakeAssertionState::held
                                                                : DisplayWakeAssertionState::idle;
}

}  // namespace quillbay
