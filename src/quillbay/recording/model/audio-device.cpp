/*
 * Answers questions about the sound server's devices: the names of the default input and output,
 * where the output is heard, and which inputs can be listed. The default lookups connect first,
 * read the server's info, then fetch the device by the name found there; a failure on the way
 * becomes an empty answer or, for the route, the room. Sinks are classified from lower-cased port
 * names and properties, and those results are handed together to OutputRouteDecision. Nothing is
 * cached between calls.
 */
#include "quillbay/recording/model/audio-device.hpp"

#include <algorithm>
#include <cctype>

namespace quillbay {


namespace {

std::string lowercased(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string property(const platform::SoundDevice& device, const std::string& key) {
    auto found = device.properties.find(key);
    // A missing property reads as empty text, which equals none of the names the callers compare
    // it with.
    return found == device.properties.end() ? std::string() : lowercased(found->second);
}

bool contains(const std::string& text, std::string_view piece) {
    return text.find(piece) != std::string::npos;
}

bool isHeadsetFormFactor(const std::string& formFactor) {
    return formFactor == "headset" || formFactor == "handset" || formFactor == "hands-free";
}

std::optional<platform::SoundServerInfo> readInfo(platform::SoundServer& server) {
    if (server.connect() != platform::SoundServerConnection::connected) return std::nullopt;
    return server.serverInfo();
}

std::optional<std::string> described(const std::optional<platform::SoundDevice>& device) {
    // An empty description counts as no name, so callers never get a blank one.
    if (!device || device->description.empty()) return std::nullopt;
    return device->description;
}

}  // namespace

AudioTransport AudioDevice::transport(const platform::SoundDevice& sink) {
    if (sink.isNetwork) return AudioTransport::airPlay;
    const std::string port = sink.activePort ? lowercased(*sink.activePort) : std::string();
    // The port is tested before the bus, so an HDMI port on a PCI card is displayLink, not
    // builtIn.
    if (contains(port, "hdmi") || contains(port, "displayport")) return AudioTransport::displayLink;
    const std::string bus = property(sink, "device.bus");
    if (bus == "bluetooth") return AudioTransport::bluetooth;
    if (bus == "usb") return AudioTransport::usb;
    if (bus == "pci" || bus == "isa" || bus == "platform" || bus == "soc" || bus == "sdio")
        return AudioTransport::builtIn;
    return AudioTransport::other;
}

BuiltInOutputSource AudioDevice::builtInOutputSource(const platform::SoundDevice& sink) {
    const std::string port = sink.activePort ? lowercased(*sink.activePort) : std::string();
    // The active port outranks the form factor: with port "analog-output-headphones" and form
    // factor "internal" the answer is headphones.
    if (contains(port, "headphone")) return BuiltInOutputSource::headphones;
    if (contains(port, "speaker")) return BuiltInOutputSource::speaker;
    const std::string formFactor = property(sink, "device.form_factor");
    if (formFactor == "headphone" || formFactor == "headphones" || isHeadsetFormFactor(formFactor))
        return BuiltInOutputSource::headphones;
    if (formFactor == "speaker" || formFactor == "internal") return BuiltInOutputSource::speaker;
    return BuiltInOutputSource::unknown;
}

bool AudioDevice::outputIsAlsoTheInput(const platform::SoundDevice& sink, const platform::SoundDevice& source) {
    // Without the first test, two devices that both lack a card would compare as sharing one. A
    // monitor source only carries back what a sink plays, so it is no microphone.
    if (!sink.card || sink.card != source.card || source.isMonitor) return false;
    // A USB or Bluetooth card that plays and records is worn: a headset, not a room.
    const AudioTransport bus = transport(sink);
    // An HDMI port on a USB card is displayLink here, so that sink is judged by its form factor
    // and port name below.
    if (bus == AudioTransport::usb || bus == AudioTransport::bluetooth) return true;
    const std::string port = sink.activePort ? lowercased(*sink.activePort) : std::string();
    return isHeadsetFormFactor(property(sink, "device.form_factor")) || contains(port, "headset") ||
           contains(port, "handsfree") || contains(port, "hands-free");
}

std::optional<std::string> AudioDevice::defaultInputName(platform::SoundServer& server) {
    auto info = readInfo(server);
    if (!info || info->defaultSourceName.empty()) return std::nullopt;
    return described(server.source(info->defaultSourceName));
}

std::optional<std::string> AudioDevice::defaultOutputName(platform::SoundServer& server) {
    auto info = readInfo(server);
    if (!info || info->defaultSinkName.empty()) return std::nullopt;
    return described(server.sink(info->defaultSinkName));
}

AudioOutputRoute AudioDevice::defaultOutputRoute(platform::SoundServer& server) {
    auto info = readInfo(server);
    // With no server, no default sink or a sink that cannot be fetched, the output is taken to be
    // heard in the room.
    if (!info || info->defaultSinkName.empty()) return AudioOutputRoute::intoTheRoom;
    auto sink = server.sink(info->defaultSinkName);
    if (!sink) return AudioOutputRoute::intoTheRoom;
    std::optional<platform::SoundDevice> source;
    if (!info->defaultSourceName.empty()) source = server.source(info->defaultSourceName);
    // A missing source makes the last argument false, so the route then rests on the sink alone.
    return OutputRouteDecision::decide(transport(*sink), builtInOutputSource(*sink),
                                                      source && outputIsAlsoTheInput(*sink, *source));
}

std::vector<AudioInputDevice> AudioDevice::inputDevices(platform::SoundServer& server) {
    std::vector<AudioInputDevice> devices;
    // A failed connection gives the same empty list as a server without usable inputs.
    if (server.connect() != platform::SoundServerConnection::connected) return devices;
    for (const platform::SoundDevice& source : server.sources()) {
        if (source.isMonitor || source.channelCount == 0 || source.name.empty() || source.description.empty())
            continue;
        // A rate that is not positive is passed on as 0.
        devices.push_back({source.index, source.name, source.description, source.sampleRate > 0 ? source.sampleRate : 0});
    }
    return devices;
}

}  // namespace quillbay
