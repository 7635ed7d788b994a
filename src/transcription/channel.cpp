/*
 * Maps channels to their texts and back, and lists the members of a ChannelSet in a fixed order.
 */
#include "transcription/channel.hpp"

namespace transcription {

std::string_view rawValue(Channel channel) { return channel == Channel::mic ? "mic" : "system"; }

std::optional<Channel> channelFromRawValue(std::string_view text) {
    if (text == "mic") return Channel::mic;
    if (text == "system") return Channel::system;
    return std::nullopt;
}

// The system prefix is shortened to "sys:", so it cannot be built from rawValue or read back by
// channelFromRawValue.
std::string_view speakerPrefix(Channel channel) { return channel == Channel::mic ? "mic:" : "sys:"; }

std::vector<Channel> ChannelSet::members() const {
    std::vector<Channel> out;
    for (Channel channel : {Channel::mic, Channel::system}) {
        if (contains(channel)) out.push_back(channel);
    }
    return out;
}

}  // namespace transcription
