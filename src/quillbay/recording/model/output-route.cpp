/*
 * Works out whether playback reaches the room or stays in headphones, and from that route and the
 * permission what to capture. The audio rule sits in SystemAudioDecision alone, and the screen
 * plan asks it.
 */
#include "quillbay/recording/model/output-route.hpp"

namespace quillbay {

std::string_view rawValue(AudioOutputRoute route) {
    return route == AudioOutputRoute::intoHeadphones ? "intoHeadphones" : "intoTheRoom";
}

std::optional<AudioOutputRoute> audioOutputRoute(std::string_view raw) {
    if (raw == "intoTheRoom") return AudioOutputRoute::intoTheRoom;
    if (raw == "intoHeadphones") return AudioOutputRoute::intoHeadphones;
    return std::nullopt;
}

AudioOutputRoute OutputRouteDecision::decide(AudioTransport transport, BuiltInOutputSource builtInSource,
                                             bool outputIsAlsoTheInput) {
    // Comes before the transport, so a USB headset counts as headphones although usb by itself
    // means the room.
    if (outputIsAlsoTheInput) return AudioOutputRoute::intoHeadphones;
    switch (transport) {
    case AudioTransport::bluetooth: return AudioOutputRoute::intoHeadphones;
    case AudioTransport::builtIn:
        // An unknown port counts as the room, which leaves system audio out.
        return builtInSource == BuiltInOutputSource::headphones ? AudioOutputRoute::intoHeadphones
                                                                : AudioOutputRoute::intoTheRoom;
    case AudioTransport::displayLink:
    case AudioTransport::airPlay:
    case AudioTransport::usb:
    case AudioTransport::other: return AudioOutputRoute::intoTheRoom;
    }
    return AudioOutputRoute::intoTheRoom;
}

bool SystemAudioDecision::capture(bool permitted, AudioOutputRoute route) {
    return permitted && route == AudioOutputRoute::intoHeadphones;
}

ScreenCaptureDecision::Plan ScreenCaptureDecision::plan(bool wantsScreen, bool permitted, AudioOutputRoute route) {
    // Video ignores the route: a permitted screen recording with playback into the room gives
    // video without system audio.
    return {wantsScreen && permitted, SystemAudioDecision::capture(permitted, route)};
}

}  // namespace quillbay
