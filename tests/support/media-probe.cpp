/*
 * Examines media files in two ways. probeStreams has ffprobe describe the streams and packets as
 * JSON and copies the fields out. readFragments walks the boxes of a fragmented MP4 itself,
 * calling boxesIn once per nesting level, to learn whether each track fragment starts on a sync
 * sample. The box bodies are views into the bytes read from the file, so that buffer must outlive
 * them.
 */
#include "support/media-probe.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace testsupport {
namespace {

// Going through uint8_t stops a byte above 0x7f from being sign-extended over its neighbours.
// Nothing checks the range here, so callers make sure four bytes remain at that offset.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

std::uint64_t be64(std::string_view bytes, std::size_t at) { return (std::uint64_t(be32(bytes, at)) << 32) | be32(bytes, at + 4); }

struct Box {
    std::string type;
    std::string_view body;
};

// The whole boxes in bytes, in order.
std::vector<Box> boxesIn(std::string_view bytes) {
    std::vector<Box> boxes;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = be32(bytes, at);
        std::size_t header = 8;
        // A size of 1 says that the real size follows the type as 64 bits, making the header 16
        // bytes; a size of 0 runs the box to the end of its parent.
        if (size == 1) {
            if (at + 16 > bytes.size()) break;
            size = be64(bytes, at + 8);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        // A size below the header would underflow the body length or stall the loop. A box cut
        // short ends the scan, and those before it are kept.
        if (size < header || at + size > bytes.size()) break;
        boxes.push_back({std::string(bytes.substr(at + 4, 4)), bytes.substr(at + header, std::size_t(size) - header)});
        at += std::size_t(size);
    }
    return boxes;
}

const std::uint32_t nonSync = 0x10000;

}  // namespace

std::vector<ProbedStream> probeStreams(const std::filesystem::path& file) {
    auto result = runCommand({"ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_packets", file.string()});
    if (result.status != 0) throw std::runtime_error("ffprobe could not read " + file.string() + ": " + result.error);
    auto document = nlohmann::json::parse(result.output);
    std::vector<ProbedStream> streams;
    for (auto& entry : document.at("streams")) {
        ProbedStream stream;
        stream.codecType = entry.value("codec_type", "");
        stream.codecName = entry.value("codec_name", "");
        stream.channels = entry.value("channels", 0);
        // ffprobe writes the two rates as JSON strings, hence the conversions; a missing one
        // becomes 0.
        stream.sampleRate = std::stoi(entry.value("sample_rate", "0"));
        stream.bitRate = std::stol(entry.value("bit_rate", "0"));
        stream.width = entry.value("width", 0);
        stream.height = entry.value("height", 0);
        stream.pixelFormat = entry.value("pix_fmt", "");
        stream.timeBase = entry.value("time_base", "");
        streams.push_back(stream);
    }
    for (auto& packet : document.value("packets", nlohmann::json::array())) {
        auto index = packet.at("stream_index").get<std::size_t>();
        // Packets without a presentation time are left out, so a stream may list fewer packets
        // than it has.
        if (index >= streams.size() || !packet.contains("pts")) continue;
        streams[index].packets.push_back({packet.at("pts").get<std::int64_t>(), std::stod(packet.value("pts_time", "0")),
                                          packet.value("flags", "").find('K') != std::string::npos});
    }
    return streams;
}

std::vector<Fragment> readFragments(const std::filesystem::path& file) {
    std::string bytes = readFile(file);
    std::map<std::uint32_t, std::uint32_t> trackDefaults;  // trex default sample flags
    std::vector<Fragment> fragments;
    for (auto& top : boxesIn(bytes)) {
        if (top.type == "moov") {
            for (auto& movie : boxesIn(top.body)) {
                if (movie.type != "mvex") continue;
                for (auto& extends : boxesIn(movie.body)) {
                    if (extends.type == "trex" && extends.body.size() >= 24) {
                        // The track id sits at 4 and the default flags at 20, hence the 24 bytes
                        // required above. A moov must precede the moof boxes that rely on these
                        // defaults.
                        trackDefaults[be32(extends.body, 4)] = be32(extends.body, 20);
                    }
                }
            }
        }
        if (top.type != "moof") continue;
        for (auto& trackFragment : boxesIn(top.body)) {
            if (trackFragment.type != "traf") continue;
            Fragment fragment;
            std::optional<std::uint32_t> defaultFlags;
            std::optional<std::uint32_t> firstFlags;
            for (auto& part : boxesIn(trackFragment.body)) {
                // The top byte is the version and the low 24 bits are flags saying which optional
                // fields are present.
                std::uint32_t versionAndFlags = part.body.size() >= 4 ? be32(part.body, 0) : 0;
                std::uint32_t flags = versionAndFlags & 0xffffff;
                if (part.type == "tfhd" && part.body.size() >= 8) {
                    fragment.track = be32(part.body, 4);
                    // Optional fields are packed in a fixed order, so each one present moves the
                    // next. With flags 0x28, the duration moves the offset from 8 to 12, where the
                    // default flags are read.
                    std::size_t at = 8;
                    if (flags & 0x1) at += 8;  // base data offset
                    if (flags & 0x2) at += 4;  // sample description index
                    if (flags & 0x8) at += 4;  // default duration
                    if (flags & 0x10) at += 4;  // default size
                    if ((flags & 0x20) && at + 4 <= part.body.size()) defaultFlags = be32(part.body, at);
                } else if (part.type == "tfdt" && part.body.size() >= 8) {
                    fragment.baseDecodeTime = (versionAndFlags >> 24) == 1 ? be64(part.body, 4) : be32(part.body, 4);
                } else if (part.type == "trun" && part.body.size() >= 8 && !firstFlags) {
                    // The version word and the sample count take the first 8 bytes. Once a run has
                    // given flags, later runs are passed over.
                    std::size_t at = 8;
                    if (flags & 0x1) at += 4;  // data offset
                    if (flags & 0x4) {
                        firstFlags = be32(part.body, at);
                    } else if (flags & 0x400) {
                        // Only the first sample's entry is read. With flags 0x701, the data offset
                        // moves it to 12, then duration and size to 20.
                        std::size_t entry = at;
                        if (flags & 0x100) entry += 4;  // duration
                        if (flags & 0x200) entry += 4;  // size
                        firstFlags = be32(part.body, entry);
                    }
                }
            }
            // The most specific flags win: the run's, then the fragment's default, then the
            // track's. A track without an entry gets 0, which counts as a sync sample.
            std::uint32_t sampleFlags = firstFlags.value_or(defaultFlags.value_or(trackDefaults[fragment.track]));
            fragment.startsOnSyncSample = (sampleFlags & nonSync) == 0;
            fragments.push_back(fragment);
        }
    }
    return fragments;
}

}  // namespace testsupport
