/*
 * Checks how AudioDevice interprets what a sound server reports: the kind of connection, whether
 * sound goes to headphones, and whether output and input are one headset. The first tests judge
 * hand-made SoundDevice values directly. The later ones register such values with a
 * FakeSoundServer and read the defaults through it, where the separate judgements combine into one
 * route. The last test asks a PulseAudio server through the live implementation.
 */
#include "quillbay/recording/model/audio-device.hpp"

#include <gtest/gtest.h>

#include "platform/capture/fake-sound-server.hpp"
#include "support/pulse-server.hpp"

namespace quillbay {
namespace {

using platform::SoundDevice;
using quillbay::AudioOutputRoute;
using quillbay::AudioTransport;
using quillbay::BuiltInOutputSource;

// Each device gets the same name and description, so a test that registers several with a server
// must rename them first. An omitted port or card means that the server reported none.
SoundDevice device(std::map<std::string, std::string> properties, std::optional<std::string> port = std::nullopt,
                   std::optional<std::uint32_t> card = std::nullopt, bool network = false) {
    SoundDevice made;
    made.name = "device";
    made.description = "Device";
    made.properties = std::move(properties);
    made.activePort = std::move(port);
    made.card = card;
    made.isNetwork = network;
    made.sampleRate = 48000;
    made.channelCount = 2;
    return made;
}

TEST(AudioDevice, TransportAndDataSourceFromTheServersProperties) {
    struct Case {
        const char* name;
        SoundDevice sink;
        AudioTransport transport;
        BuiltInOutputSource source;
    };
    // The bus mostly decides the transport, but a pci device whose port is HDMI or DisplayPort
    // becomes displayLink. For the source, the active port goes before the form factor: a speaker
    // port with form factor "headphones" gives speaker. A line out port stays unknown, as it does
    // not tell what is plugged in. A device with neither bus nor network flag is other.
    const Case cases[] = {
        {"laptop headphones", device({{"device.bus", "pci"}}, "analog-output-headphones"), AudioTransport::builtIn,
         BuiltInOutputSource::headphones},
        {"laptop speakers", device({{"device.bus", "pci"}}, "analog-output-speaker"), AudioTransport::builtIn,
         BuiltInOutputSource::speaker},
        {"form factor without ports", device({{"device.bus", "pci"}, {"device.form_factor", "headphones"}}),
         AudioTransport::builtIn, BuiltInOutputSource::headphones},
        {"internal form factor", device({{"device.bus", "platform"}, {"device.form_factor", "internal"}}),
         AudioTransport::builtIn, BuiltInOutputSource::speaker},
        {"port wins over the form factor",
         device({{"device.bus", "pci"}, {"device.form_factor", "headphones"}}, "analog-output-speaker"),
         AudioTransport::builtIn, BuiltInOutputSource::speaker},
        {"line out", device({{"device.bus", "pci"}}, "analog-output-lineout"), AudioTransport::builtIn,
         BuiltInOutputSource::unknown},
        {"HDMI port", device({{"device.bus", "pci"}}, "hdmi-output-0"), AudioTransport::displayLink,
         BuiltInOutputSource::unknown},
        {"DisplayPort", device({{"device.bus", "pci"}}, "DisplayPort-output-1"), AudioTransport::displayLink,
         BuiltInOutputSource::unknown},
        {"Bluetooth", device({{"device.bus", "bluetooth"}, {"device.form_factor", "headphone"}}, "headphone-output"),
         AudioTransport::bluetooth, BuiltInOutputSource::headphones},
        {"USB", device({{"device.bus", "usb"}}, "analog-output"), AudioTransport::usb, BuiltInOutputSource::unknown},
        {"network sink", device({}, std::nullopt, std::nullopt, true), AudioTransport::airPlay,
         BuiltInOutputSource::unknown},
        {"no bus", device({}), AudioTransport::other, BuiltInOutputSource::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioDevice::transport(c.sink), c.transport);
        EXPECT_EQ(AudioDevice::builtInOutputSource(c.sink), c.source);
    }
}

TEST(AudioDevice, OutputIsTheInputOnlyOnOneHeadsetCard) {
    struct Case {
        const char* name;
        SoundDevice sink;
        SoundDevice source;
        bool same;
    };
    // Both devices must be on the same card, but that alone is not enough: the laptop's speakers
    // and microphone share card 0 and still give false. On usb or bluetooth a shared card
    // suffices, even without a form factor or with a speaker port. Two empty card numbers compare
    // equal as optionals, so the row without cards makes sure that this is not taken for a match.
    const Case cases[] = {
        {"USB headset", device({{"device.bus", "usb"}, {"device.form_factor", "headset"}}, "analog-output", 3),
         device({{"device.bus", "usb"}}, "analog-input-mic", 3), true},
        {"Bluetooth headset profile", device({{"device.bus", "bluetooth"}}, "headset-output", 5),
         device({{"device.bus", "bluetooth"}}, "headset-input", 5), true},
        {"laptop: one card, speakers and microphone", device({{"device.bus", "pci"}}, "analog-output-speaker", 0),
         device({{"device.bus", "pci"}}, "analog-input-internal-mic", 0), false},
        {"headset sink, microphone of another card",
         device({{"device.bus", "usb"}, {"device.form_factor", "headset"}}, "analog-output", 3),
         device({{"device.bus", "pci"}}, "analog-input-mic", 0), false},
        {"no cards", device({{"device.form_factor", "headset"}}), device({}), false},
        {"USB device without a form factor that is also the input", device({{"device.bus", "usb"}}, "analog-output", 4),
         device({{"device.bus", "usb"}}, "analog-input-mic", 4), true},
        {"Bluetooth sink whose card records too", device({{"device.bus", "bluetooth"}}, "speaker-output", 6),
         device({{"device.bus", "bluetooth"}}, "headset-input", 6), true},
        {"USB speakers, microphone of the laptop", device({{"device.bus", "usb"}}, "analog-output", 4),
         device({{"device.bus", "pci"}}, "analog-input-internal-mic", 0), false},
        {"USB sink, its own card's monitor", device({{"device.bus", "usb"}}, "analog-output", 4),
         [] {
             // A monitor source carries what the sink plays and not a microphone's sound, so
             // sharing card 4 must not count. The lambda is here because device() has no parameter
             // for isMonitor.
             SoundDevice monitor = device({{"device.bus", "usb"}}, std::nullopt, 4);
             monitor.isMonitor = true;
             return monitor;
         }(),
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(AudioDevice::outputIsAlsoTheInput(c.sink, c.source), c.same) << c.name;
}

TEST(AudioDevice, ReadsTheFakeServer) {
    platform::FakeSoundServer server;
    // With no default sink there is nothing to judge, and the route falls back to intoTheRoom.
    EXPECT_EQ(AudioDevice::defaultOutputRoute(server), AudioOutputRoute::intoTheRoom);  // no default output
    EXPECT_FALSE(AudioDevice::defaultInputName(server));
    auto headset = device({{"device.bus", "usb"}, {"device.form_factor", "headset"}}, "analog-output", 7);
    headset.name = "usb-headset";
    headset.description = "USB Headset";
    server.addSink(headset);
    // Shares card 7 with the headset above, which makes the pair one headset and gives
    // intoHeadphones further down.
    auto microphone = device({{"device.bus", "usb"}}, "analog-input-mic", 7);
    microphone.name = "usb-headset-mic";
    microphone.description = "USB Headset Microphone";
    microphone.channelCount = 1;
    server.addSource(microphone);
    auto silent = device({});
    silent.name = "no-channels";
    // A source without channels has nothing to record, so it must not be offered as an input.
    silent.channelCount = 0;
    server.addSource(silent);
    server.setDefaultSink("usb-headset");
    server.setDefaultSource("usb-headset-mic");
    EXPECT_EQ(AudioDevice::defaultOutputName(server), "USB Headset");
    EXPECT_EQ(AudioDevice::defaultInputName(server), "USB Headset Microphone");
    EXPECT_EQ(AudioDevice::defaultOutputRoute(server), AudioOutputRoute::intoHeadphones);
    const auto inputs = AudioDevice::inputDevices(server);
    // ASSERT_EQ ends the test here on a wrong size, since the next lines index the first element.
    ASSERT_EQ(inputs.size(), 1u);  // neither the monitor nor a source without channels
    // The uid is the server's name for the source, while the name shown is its description.
    EXPECT_EQ(inputs[0].uid, "usb-headset-mic");
    EXPECT_EQ(inputs[0].name, "USB Headset Microphone");
    EXPECT_EQ(inputs[0].sampleRate, 48000);

    // The devices and defaults set above were not removed; without a connection they must still
    // read as absent.
    server.setConnection(platform::SoundServerConnection::unavailable);
    EXPECT_EQ(AudioDevice::defaultOutputRoute(server), AudioOutputRoute::intoTheRoom);
    EXPECT_TRUE(AudioDevice::inputDevices(server).empty());
    EXPECT_FALSE(AudioDevice::defaultOutputName(server));
}

// Where playback goes, read from the default sink's active port and from the default source.
TEST(AudioDevice, TheRouteFollowsTheDefaultSinksActivePortAndTheDefaultSource) {
    struct Case {
        const char* name;
        SoundDevice sink;
        SoundDevice source;
        AudioOutputRoute route;
    };
    const auto laptopMic = device({{"device.bus", "pci"}}, "analog-input-internal-mic", 0);
    // The two USB sinks are identical and only the source differs: with a microphone on the same
    // card 4 the route is intoHeadphones, with the laptop's microphone on card 0 it is
    // intoTheRoom. Bluetooth gives intoHeadphones even with a speaker port and a microphone on
    // another card. A built-in output needs a headphone port for that; an unknown port counts as
    // the room.
    const Case cases[] = {
        {"laptop, headphone jack", device({{"device.bus", "pci"}}, "analog-output-headphones", 0), laptopMic,
         AudioOutputRoute::intoHeadphones},
        {"laptop, speakers", device({{"device.bus", "pci"}}, "analog-output-speaker", 0), laptopMic, AudioOutputRoute::intoTheRoom},
        {"laptop, port unknown", device({{"device.bus", "pci"}}), laptopMic, AudioOutputRoute::intoTheRoom},
        {"USB headset that is also the input", device({{"device.bus", "usb"}}, "analog-output", 4),
         device({{"device.bus", "usb"}}, "analog-input-mic", 4), AudioOutputRoute::intoHeadphones},
        {"USB speakers", device({{"device.bus", "usb"}}, "analog-output", 4), laptopMic, AudioOutputRoute::intoTheRoom},
        {"Bluetooth", device({{"device.bus", "bluetooth"}}, "speaker-output", 6), laptopMic, AudioOutputRoute::intoHeadphones},
        {"HDMI", device({{"device.bus", "pci"}}, "hdmi-output-0", 1), laptopMic, AudioOutputRoute::intoTheRoom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, so that no device or default is left over from the row
        // before.
        platform::FakeSoundServer server;
        SoundDevice sink = c.sink;
        // The copies are renamed because device() calls both "device" and the defaults below are
        // chosen by name.
        sink.name = "sink";
        SoundDevice source = c.source;
        source.name = "source";
        source.channelCount = 1;
        server.addSink(sink);
        server.addSource(source);
        server.setDefaultSink("sink");
        server.setDefaultSource("source");
        EXPECT_EQ(AudioDevice::defaultOutputRoute(server), c.route);
    }
}

TEST(AudioDevice, ReadsAPulseAudioServer) {
    // Declared before the client that connects to it, so it is also destroyed after it.
    testsupport::PulseServer pulse;
    auto server = platform::makeLiveSoundServer(pulse.address());
    EXPECT_EQ(AudioDevice::defaultOutputName(*server), "Built-in Headphones");
    EXPECT_TRUE(AudioDevice::defaultInputName(*server));
    EXPECT_EQ(AudioDevice::defaultOutputRoute(*server), AudioOutputRoute::intoHeadphones);
    std::vector<std::string> uids;
    for (const auto& input : AudioDevice::inputDevices(*server)) {
        uids.push_back(input.uid);
        EXPECT_GT(input.sampleRate, 0);
    }
    // Sorted first, so the check does not depend on the order in which the server lists its
    // sources.
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<std::string>{"tone", "tone660"}));
}

}  // namespace
}  // namespace quillbay
