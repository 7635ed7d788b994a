#pragma once
// The computer's audio devices as the sound server describes them: the names of the
// default input and output, where the default output plays, and the input devices.
// Nothing here throws: a server that cannot be read gives no names, an empty list and a
// route into the room, so that system audio is then not captured.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/sound-server.hpp"
#include "quillbay/recording/model/output-route.hpp"

namespace quillbay {

struct AudioInputDevice {
    std::uint32_t rawID = 0;  // the server's index of the source
    std::string uid;  // the source's name, stable across restarts
    std::string name;  // for people
    double sampleRate = 0;  // Hz, 0 when unknown

    bool operator==(const AudioInputDevice&) const = default;
};

namespace AudioDevice {

std::optional<std::string> defaultInputName(platform::SoundServer& server);
std::optional<std::string> defaultOutputName(platform::SoundServer& server);
AudioOutputRoute defaultOutputRoute(platform::SoundServer& server);
// Sources that record something other than a sink's output, in the server's order.
std::vector<AudioInputDevice> inputDevices(platform::SoundServer& server);

// How a sink reaches the listener: its bus, HDMI and DisplayPort ports, other machines.
AudioTransport transport(const platform::SoundDevice& sink);
// What the active port says, else the device's form factor.
BuiltInOutputSource builtInOutputSource(const platform::SoundDevice& sink);
// Both belong to one headset card: a USB or Bluetooth card, or one whose sink is a headset.
// A laptop's one card owns its speakers and its microphone too, so a shared built-in card
// alone says nothing.
bool outputIsAlsoTheInput(const platform::SoundDevice& sink, const platform::SoundDevice& source);

}  // namespace AudioDevice

}  // namespace quillbay
