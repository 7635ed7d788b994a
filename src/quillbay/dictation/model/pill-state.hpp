#pragma once
// What the dictation pill shows, and the surface that shows it: the floating pill on the
// desktop, or a test's record of what it was asked to show.

#include <string>

#include "dictation/anchor.hpp"

namespace quillbay::dictation {

struct PillState {
    enum class Kind {
        listening,  // the dot, the level and the words heard ("Listening…" before any)
        message,  // a short message alone
        gettingReady,  // a spinner and "Getting ready…"
        typing,  // the dot, a low level and "Typing…"
    };

    Kind kind = Kind::gettingReady;
    float level = 0;  // listening: the meter level, 0…1
    std::string text;  // listening: the words; message: the message

    static PillState listening(float level, std::string words) { return {Kind::listening, level, std::move(words)}; }
    static PillState message(std::string message) { return {Kind::message, 0, std::move(message)}; }
    static PillState gettingReady() { return {Kind::gettingReady, 0, {}}; }
    static PillState typing() { return {Kind::typing, 0, {}}; }
    bool operator==(const PillState&) const = default;
};

class PillSurface {
public:
    virtual ~PillSurface() = default;
    // Shows the state beside the anchor, or updates the pill in place when it is shown.
    virtual void show(const PillState& state, const ::dictation::Anchor& anchor) = 0;
    virtual void hide() = 0;
};

}  // namespace quillbay::dictation
