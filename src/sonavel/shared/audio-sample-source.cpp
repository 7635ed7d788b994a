/*
 * Copies stretches of samples out of a float array or a mapped file, and works out whether a WAV
 * file's samples can be read where they lie. Both copySamples methods first clip the request with
 * available(), so the copying itself deals only with samples that exist. PcmWavLayout::parse walks
 * the chunks of a file's bytes and yields the offset and count from which a 16-bit source can be
 * built. Such a source turns integers into floats during each copy, while float data is copied as
 * it is.
 */
#include "sonavel/shared/audio-sample-source.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>

namespace sonavel {
namespace {

// The samples of [offset, offset + count) that exist, as (first, how many); nothing to
// copy gives a count of 0.
std::pair<std::int64_t, std::int64_t> available(std::int64_t sampleCount, std::int64_t offset, std::int64_t count) {
    if (count <= 0 || sampleCount <= 0) return {0, 0};
    // Only the start is clamped and count stays as it was: offset -5 with count 10 gives {0, 10}
    // when ten samples exist.
    offset = std::max<std::int64_t>(offset, 0);
    if (offset >= sampleCount) return {0, 0};
    // Subtracting avoids offset + count, which could overflow for a huge count. With 100 samples,
    // offset 90 and count 20 give {90, 10}.
    return {offset, std::min(count, sampleCount - offset)};
}

// Little-endian whatever the host's byte order. The caller must know that four bytes exist from at
// on.
std::uint32_t readUInt32(std::span<const std::byte> bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

std::uint16_t readUInt16(std::span<const std::byte> bytes, std::size_t at) {
    return std::uint16_t(std::uint16_t(bytes[at]) | std::uint16_t(bytes[at + 1]) << 8);
}

// A four-byte chunk tag; one that runs past the end reads as no tag.
bool tagIs(std::span<const std::byte> bytes, std::size_t at, std::string_view tag) {
    if (at + 4 > bytes.size()) return false;
    return std::memcmp(bytes.data() + at, tag.data(), 4) == 0;
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    auto [first, n] = available(sampleCount(), offset, count);
    if (n == 0 || destination == samples_.data() + first) return;
    std::memmove(destination, samples_.data() + first, std::size_t(n) * sizeof(float));
}

std::optional<PcmWavLayout> PcmWavLayout::parse(std::span<const std::byte> bytes, std::int64_t sampleRate) {
    const std::uint64_t length = bytes.size();
    if (length < 12 || !tagIs(bytes, 0, "RIFF") || !tagIs(bytes, 8, "WAVE") || length < 20) return std::nullopt;

    bool qualifies = false;
    std::uint64_t p = 20;  // body of the chunk whose header starts at 12
    // At the top of each pass p lies between 20 and length, so the eight header bytes in front of
    // it can be read.
    for (;;) {
        const std::uint32_t size = readUInt32(bytes, p - 4);
        if (tagIs(bytes, p - 8, "fmt ")) {
            if (p + 16 > length) return std::nullopt;
            std::uint16_t formatTag = readUInt16(bytes, p);
            const std::uint16_t channels = readUInt16(bytes, p + 2);
            const std::uint32_t rate = readUInt32(bytes, p + 4);
            const std::uint16_t bitsPerSample = readUInt16(bytes, p + 14);
            // WAVE_FORMAT_EXTENSIBLE: the real tag opens the sub-format GUID.
            if (formatTag == 0xFFFE && size >= 40 && p + 26 <= length) formatTag = readUInt16(bytes, p + 24);
            qualifies = formatTag == 1 && channels == 1 && std::int64_t(rate) == sampleRate && bitsPerSample == 16;
        } else if (tagIs(bytes, p - 8, "data")) {
            // A matching fmt chunk has to come before the data, since qualifies is set nowhere
            // else.
            if (!qualifies) return std::nullopt;
            // A size field that claims more than the file holds is cut to what is left, and an odd
            // last byte is dropped: 101 bytes give 50 samples.
            return PcmWavLayout{std::size_t(p), std::int64_t(std::min<std::uint64_t>(length - p, size) / 2)};
        }
        // A size of 5 moves p by 5 + 1 + 8 = 14, past body, padding and the next header. The sum
        // is 64-bit, so a size near the 32-bit maximum cannot wrap it.
        p += std::uint64_t(size) + size % 2 + 8;  // chunks are padded to an even size
        if (p > length) return std::nullopt;
    }
}

// sampleCount_ reads the member because the parameter has been moved from, which relies on
// mappedData_ being declared first. Trailing bytes short of a whole float are not counted.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const platform::MappedFile> mappedData,
                                                         std::optional<std::filesystem::path> fileURL)
    : mappedData_(std::move(mappedData)),
      encoding_(Float32{}),
      temporaryFileURL_(std::move(fileURL)),
      sampleCount_(std::int64_t(mappedData_->size() / 4)) {}

// The count must fit the mapping from dataOffset on: copySamples clips against it, not against the
// file's size.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const platform::MappedFile> mappedData,
                                                         Pcm16 encoding, std::int64_t sampleCount)
    : mappedData_(std::move(mappedData)), encoding_(encoding), sampleCount_(sampleCount) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    auto [first, n] = available(sampleCount_, offset, count);
    if (n == 0) return;
    const std::byte* data = mappedData_->data();
    if (const auto* pcm = std::get_if<Pcm16>(&encoding_)) {
        const std::byte* sample = data + pcm->dataOffset + 2 * std::size_t(first);
        for (std::int64_t k = 0; k < n; ++k, sample += 2) {
            // Joining single bytes works at odd addresses too. Bytes 00 40 make 0x4000 = 16384,
            // which becomes 0.5.
            auto value = std::int16_t(std::uint16_t(sample[0]) | std::uint16_t(sample[1]) << 8);
            destination[k] = float(value) * 3.0517578e-5f;  // 1 / 32768
        }
        return;
    }
    const std::byte* source = data + 4 * std::size_t(first);
    if (static_cast<const void*>(destination) == source) return;
    std::memcpy(destination, source, std::size_t(n) * sizeof(float));
}

void DiskBackedAudioSampleSource::cleanup() const {
    if (!temporaryFileURL_) return;
    // With an error code, removing a file that is already gone, say through a copy's cleanup(),
    // does not throw.
    std::error_code ignored;
    std::filesystem::remove(*temporaryFileURL_, ignored);
}

}  // namespace sonavel
