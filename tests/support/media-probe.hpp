#pragma once
// What a written media file holds, as independent tools and the container's own layout
// say: ffprobe for streams and packets, and a reader of the ISO base media boxes for the
// fragments of a fragmented MP4 or QuickTime file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ProbedPacket {
    std::int64_t pts = 0;  // in the stream's time base
    double ptsSeconds = 0;
    bool key = false;
};

struct ProbedStream {
    std::string codecType;  // "audio", "video"
    std::string codecName;
    int channels = 0;
    int sampleRate = 0;
    long bitRate = 0;
    int width = 0;
    int height = 0;
    std::string pixelFormat;
    std::string timeBase;  // "1/600"
    std::vector<ProbedPacket> packets;
};

// Throws when ffprobe cannot read the file.
std::vector<ProbedStream> probeStreams(const std::filesystem::path& file);

struct Fragment {
    std::uint32_t track = 0;
    std::uint64_t baseDecodeTime = 0;  // in the track's time scale
    bool startsOnSyncSample = false;
};

// Every track run of every movie fragment, in file order; a truncated last box is ignored.
std::vector<Fragment> readFragments(const std::filesystem::path& file);

}  // namespace testsupport
