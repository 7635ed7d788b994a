#pragma once
// The two channels of a recording and small sets of them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "transcription/segment.hpp"

namespace transcription {

enum class Channel : std::uint8_t { mic, system };

// "mic" or "system".
std::string_view rawValue(Channel channel);
// Exactly "mic" or "system"; any other text gives none.
std::optional<Channel> channelFromRawValue(std::string_view text);
// "mic:" or "sys:": what a diarizer slot number is prefixed with to make a speaker id.
std::string_view speakerPrefix(Channel channel);

class ChannelSet {
public:
    ChannelSet() = default;
    ChannelSet(std::initializer_list<Channel> channels) {
        for (Channel channel : channels) insert(channel);
    }

    void insert(Channel channel) { bits_ |= bit(channel); }
    bool contains(Channel channel) const { return (bits_ & bit(channel)) != 0; }
    bool empty() const { return bits_ == 0; }
    bool isSubsetOf(ChannelSet other) const { return (bits_ & ~other.bits_) == 0; }
    ChannelSet united(ChannelSet other) const { return ChannelSet(static_cast<std::uint8_t>(bits_ | other.bits_)); }
    // Microphone first.
    std::vector<Channel> members() const;
    bool operator==(const ChannelSet&) const = default;

private:
    explicit ChannelSet(std::uint8_t bits) : bits_(bits) {}
    static std::uint8_t bit(Channel channel) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(channel)); }
    std::uint8_t bits_ = 0;
};

// A segment with the channel it was heard on.
struct AttributedSegment {
    Channel channel = Channel::mic;
    Segment segment;

    bool operator==(const AttributedSegment&) const = default;
};

}  // namespace transcription
