#pragma once
// Where the default output plays, and what a recording captures because of it: system
// audio only when playback goes into headphones, since playback into the room already
// reaches the microphone.

#include <optional>
#include <string_view>

namespace quillbay {

enum class AudioOutputRoute { intoTheRoom, intoHeadphones };

std::string_view rawValue(AudioOutputRoute route);
// Exactly "intoTheRoom" or "intoHeadphones".
std::optional<AudioOutputRoute> audioOutputRoute(std::string_view raw);

enum class AudioTransport { builtIn, bluetooth, displayLink, airPlay, usb, other };

enum class BuiltInOutputSource { speaker, headphones, unknown };

namespace OutputRouteDecision {

AudioOutputRoute decide(AudioTransport transport, BuiltInOutputSource builtInSource, bool outputIsAlsoTheInput);

}  // namespace OutputRouteDecision

namespace SystemAudioDecision {

// permitted: screen-recording access is held.
bool capture(bool permitted, AudioOutputRoute route);

}  // namespace SystemAudioDecision

namespace ScreenCaptureDecision {

struct Plan {
    bool video = false;
    bool audio = false;
    bool needsStream() const { return video || audio; }
    bool operator==(const Plan&) const = default;
};

Plan plan(bool wantsScreen, bool permitted, AudioOutputRoute route);

}  // namespace ScreenCaptureDecision

}  // namespace quillbay
