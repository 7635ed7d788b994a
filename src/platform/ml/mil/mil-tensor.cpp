#include "platform/ml/mil/mil-tensor.hpp"

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/packed-weight.hpp"

namespace platform::mil {

Dims::Dims(std::initializer_list<std::int64_t> list) {
    for (auto size : list) push(size);
}

Dims Dims::ofVector(std::span<const std::int64_t> values) {
    Dims dims;
    for (auto size : values) dims.push(size);
    return dims;
}

void Dims::push(std::int64_t size) {
    if (rank >= maximumRank) throw std::length_error(fmt::format("a shape of more than {} dimensions", maximumRank));
    sizes[static_cast<std::size_t>(rank++)] = size;
}

bool Dims::known() const {
    for (auto size : *this) {
        if (size < 0) return false;
    }
    return true;
}

std::optional<std::size_t> Dims::count() const {
    std::size_t total = 1;
    for (auto size : *this) {
        if (size < 0 || __builtin_mul_overflow(total, static_cast<std::size_t>(size), &total)) return std::nullopt;
    }
    return total;
}

bool Dims::operator==(const Dims& other) const { return rank == other.rank && std::equal(begin(), end(), other.begin()); }

std::string dimsText(const Dims& dims) {
    std::string text = "[";
    for (int d = 0; d < dims.rank; ++d) {
        if (d) text += ", ";
        text += dims[d] >= 0 ? std::to_string(dims[d]) : "?";
    }
    return text + "]";
}

Storage storageOf(MilDataType type) {
    if (type == MilDataType::string) return Storage::text;
    if (type == MilDataType::boolean) return Storage::u8;
    return isFloatingType(type) ? Storage::f32 : Storage::i32;
}

std::size_t storageBytes(Storage storage) {
    switch (storage) {
        case Storage::f32:
        case Storage::i32: return 4;
        case Storage::u8: return 1;
        case Storage::text: return 0;
    }
    return 0;
}

std::optional<std::size_t> tensorBytes(MilDataType type, const Dims& dims) {
    const auto elements = dims.count();
    std::size_t bytes = 0;
    if (!elements || __builtin_mul_overflow(*elements, storageBytes(storageOf(type)), &bytes)) return std::nullopt;
    return bytes;
}

std::size_t Tensor::count() const {
    std::size_t total = 1;
    for (auto size : dims) total *= static_cast<std::size_t>(size);
    return total;
}

void* allocateValues(std::size_t bytes) {
    // Large blocks on 2 MiB pages where the kernel has them: a first touch then faults in
    // one page where it would fault in 512, which is most of the cost of filling fresh
    // memory (an arena that grows, as a loop's does).
    constexpr std::size_t hugePage = std::size_t{1} << 21;
    if (bytes < 2 * hugePage) return std::aligned_alloc(64, (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64);
    const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* pointer = std::aligned_alloc(hugePage, rounded);
    if (pointer) ::madvise(pointer, rounded, MADV_HUGEPAGE);
    return pointer;
}

namespace {

// A large block of fresh memory is written by the pool, so that its pages are faulted in by
// every core rather than one: four cores fault in fresh memory about 3.4 times as fast.
constexpr std::size_t spreadBlock = std::size_t{1} << 22;

template <class Write>
void inBlocksOn(MilThreadPool& pool, std::size_t bytes, const Write& write) {
    pool.parallelFor((bytes + spreadBlock - 1) / spreadBlock, 1, [&](std::size_t begin, std::size_t end) {
        write(begin * spreadBlock, std::min(end * spreadBlock, bytes) - begin * spreadBlock);
    });
}

template <class Write>
void inBlocks(std::size_t bytes, const Write& write) {
    if (bytes <= 4 * spreadBlock) {
        write(0, bytes);
        return;
    }
    inBlocksOn(MilThreadPool::shared(), bytes, write);
}

// A value this large malloc maps afresh every time it is made anyway (past its largest
// threshold, 32 MiB), so it is mapped here, and zeroed by the kernel as it faults it in,
// over the pool, rather than written twice. Not advised onto 2 MiB pages: where the kernel
// must compact memory to find them (a machine whose memory the page cache fills), faulting
// in a loop's doubling values took 4.0-4.9 s on them against 2.3-2.5 s on small pages.
constexpr std::size_t mappedFrom = std::size_t{32} << 20;

constexpr std::size_t hugePage = std::size_t{1} << 21;

std::size_t inWholeHugePages(std::size_t bytes) { return (bytes + hugePage - 1) / hugePage * hugePage; }

// What unmaps a mapped value: where its mapping now lies, which growing it may move.
struct Unmap {
    void* start;
    std::size_t bytes;
    void operator()(void*) const {
        // munmap frees the pages on one thread, holding the mapping's lock (2 GiB took it
        // 0.25-0.34 s here); MADV_DONTNEED holds that lock shared, so the pool frees them
        // side by side (0.16-0.19 s on two or three threads), and the unmap finds none left.
        // Not while statics go: the pool may be gone.
        if (MilThreadPool* pool = MilThreadPool::sharedWhileRunning()) {
            inBlocksOn(*pool, bytes, [this](std::size_t offset, std::size_t count) { ::madvise(static_cast<std::byte*>(start) + offset, count, MADV_DONTNEED); });
        }
        ::munmap(start, bytes);
    }
};

std::shared_ptr<void> mapValues(std::size_t bytes, bool zeroed) {
    const std::size_t rounded = inWholeHugePages(bytes);
    // Counted against the system's commit like any allocation, so that one it cannot back
    // fails here rather than when a page is touched.
    void* mapped = ::mmap(nullptr, rounded + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    // On a 2 MiB boundary, so that a kernel that gives every mapping 2 MiB pages can: the
    // rest of the mapping goes back.
    auto* start = static_cast<std::byte*>(mapped);
    auto* aligned = reinterpret_cast<std::byte*>((reinterpret_cast<std::uintptr_t>(start) + hugePage - 1) / hugePage * hugePage);
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    if (const std::size_t tail = static_cast<std::size_t>(start + rounded + hugePage - (aligned + rounded))) ::munmap(aligned + rounded, tail);
    if (zeroed) {
        inBlocks(rounded, [aligned](std::size_t offset, std::size_t count) { ::madvise(aligned + offset, count, MADV_POPULATE_WRITE); });
    }
    return {aligned, Unmap{aligned, rounded}};
}

}  // namespace

std::size_t ConstantData::heldBytes(std::size_t bytes) { return bytes >= mappedFrom ? inWholeHugePages(bytes) : bytes; }

void copyPastCaches(void* destination, const void* source, std::size_t bytes) {
#if defined(__x86_64__)
    // Streaming stores: an ordinary store reads each line before writing it, a third of the
    // traffic of a copy (1 GiB into fresh pages on two cores: 0.12-0.14 s against memcpy's
    // 0.20-0.24 s, which streams only copies larger than these pieces).
    auto* to = static_cast<std::byte*>(destination);
    const auto* from = static_cast<const std::byte*>(source);
    const std::size_t head = std::min(bytes, (16 - reinterpret_cast<std::uintptr_t>(to) % 16) % 16);
    std::memcpy(to, from, head);
    std::size_t done = head;
    for (; done + 64 <= bytes; done += 64) {
        const auto* in = reinterpret_cast<const __m128i*>(from + done);
        auto* out = reinterpret_cast<__m128i*>(to + done);
        const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1), c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
        _mm_stream_si128(out, a);
        _mm_stream_si128(out + 1, b);
        _mm_stream_si128(out + 2, c);
        _mm_stream_si128(out + 3, d);
    }
    std::memcpy(to + done, from + done, bytes - done);
    // Streamed lines are ordered before what this thread does next (the pool's hand-back).
    _mm_sfence();
#else
    std::memcpy(destination, source, bytes);
#endif
}

void copyValues(void* destination, const void* source, std::size_t bytes) {
    const bool past = bytes >= copyPastCachesFrom;
    inBlocks(bytes, [destination, source, past](std::size_t offset, std::size_t count) {
        auto* to = static_cast<std::byte*>(destination) + offset;
        const auto* from = static_cast<const std::byte*>(source) + offset;
        if (past) {
            copyPastCaches(to, from, count);
        } else {
            std::memcpy(to, from, count);
        }
    });
}

std::shared_ptr<ConstantData> ConstantData::make(MilDataType type, Dims dims, bool zeroed) {
    const auto count = dims.count();
    if (!count) throw std::length_error("a constant of an open or overflowing shape");
    const std::size_t width = storageBytes(storageOf(type));
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(*count, width, &bytes)) throw std::length_error("a constant too large to hold");
    auto data = std::make_shared<ConstantData>();
    data->type_ = type;
    data->dims_ = dims;
    data->count_ = *count;
    if (bytes >= mappedFrom) {
        data->keep_ = mapValues(bytes, zeroed);
        data->data_ = data->keep_.get();
        data->mutable_ = const_cast<void*>(data->keep_.get());
        return data;
    }
    // 64-byte aligned, so that kernels read weights at their best. (Not on 2 MiB pages: a
    // constant made with each prediction would fault its pages in afresh every time.)
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    void* pointer = std::aligned_alloc(64, rounded);
    if (!pointer) throw std::bad_alloc();
    if (zeroed) {
        inBlocks(rounded, [pointer](std::size_t offset, std::size_t bytes) { std::memset(static_cast<std::byte*>(pointer) + offset, 0, bytes); });
    }
    data->keep_ = std::shared_ptr<void>(pointer, std::free);
    data->data_ = pointer;
    data->mutable_ = pointer;
    return data;
}

bool ConstantData::growable() const { return mutable_ && std::get_deleter<Unmap>(keep_) && keep_.use_count() == 1; }

bool ConstantData::grow(Dims dims) {
    const auto count = dims.count();
    const auto bytes = tensorBytes(type_, dims);
    if (!growable() || !count || !bytes || *count < count_) return false;
    auto* mapping = std::get_deleter<Unmap>(keep_);
    if (const std::size_t rounded = inWholeHugePages(*bytes); rounded > mapping->bytes) {
        // Where the mapping cannot grow where it lies the kernel moves its page tables: the
        // pages it holds are neither copied nor faulted in again.
        void* moved = ::mremap(mapping->start, mapping->bytes, rounded, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        // The pages added are faulted in over the pool in one call each, as a value made
        // afresh is: a fault per page as they are written takes half as long again.
        auto* added = static_cast<std::byte*>(moved) + mapping->bytes;
        inBlocks(rounded - mapping->bytes, [added](std::size_t offset, std::size_t count) { ::madvise(added + offset, count, MADV_POPULATE_WRITE); });
        mapping->start = moved;
        mapping->bytes = rounded;
    }
    dims_ = dims;
    count_ = *count;
    data_ = mutable_ = mapping->start;
    return true;
}

std::shared_ptr<ConstantData> ConstantData::fromBlob(Dims dims, const BlobView& view, std::shared_ptr<const BlobStorage> storage) {
    auto result = std::make_shared<ConstantData>();
    result->type_ = view.type;
    result->dims_ = dims;
    result->count_ = view.elementCount;
    result->source_ = fmt::format("{}@{}:{}{}", storage->identity(), view.dataOffset, milTypeName(view.type), dimsText(dims));
    result->keep_ = std::move(storage);
    if (view.type == MilDataType::fp32 && view.aligned) {
        result->data_ = view.data;
    } else {
        result->raw_ = view;
    }
    return result;
}

std::shared_ptr<ConstantData> ConstantData::packed(MilDataType type, Dims dims, std::shared_ptr<const PackedWeight> weight) {
    auto result = std::make_shared<ConstantData>();
    result->type_ = type;
    result->dims_ = dims;
    result->count_ = dims.count().value_or(0);
    result->packed_ = std::move(weight);
    return result;
}

std::shared_ptr<ConstantData> ConstantData::reshaped(const std::shared_ptr<const ConstantData>& source, Dims dims) {
    if (source->packed_ && !source->decoded()) return packed(source->type_, dims, source->packed_);
    return borrowing(source->type_, dims, source->data(), source);
}

Tensor ConstantData::view() const {
    if (packed_ && !decoded()) return {type_, dims_, nullptr};
    return tensor();
}

const void* ConstantData::data() const {
    if (packed_) {
        std::call_once(decoding_, [this] {
            // On 2 MiB pages where large: the decoding's first touch is most of its cost.
            void* pointer = allocateValues(count_ * 4);
            if (!pointer) throw std::bad_alloc();
            decodedKeep_ = std::shared_ptr<void>(pointer, std::free);
            constexpr std::size_t chunk = std::size_t{1} << 16;
            MilThreadPool::shared().parallelFor((count_ + chunk - 1) / chunk, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) {
                    packed_->decode(k * chunk, std::min(chunk, count_ - k * chunk), static_cast<float*>(pointer) + k * chunk);
                }
            });
            data_ = pointer;
            expanded_.store(true, std::memory_order_release);
        });
        return data_;
    }
    if (raw_) {
        std::call_once(decoding_, [this] {
            const std::size_t bytes = std::max<std::size_t>(count_ * storageBytes(storageOf(type_)), 1);
            void* pointer = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
            if (!pointer) throw std::bad_alloc();
            decodedKeep_ = std::shared_ptr<void>(pointer, std::free);
            if (storageOf(type_) == Storage::f32) {
                decodeFloats(*raw_, static_cast<float*>(pointer));
            } else {
                decodeInt32s(*raw_, static_cast<std::int32_t*>(pointer));
            }
            data_ = pointer;
        });
    }
    return data_;
}

std::shared_ptr<ConstantData> ConstantData::borrowing(MilDataType type, Dims dims, const void* data, std::shared_ptr<const void> keep) {
    auto result = std::make_shared<ConstantData>();
    result->type_ = type;
    result->dims_ = dims;
    result->count_ = dims.count().value_or(0);
    result->data_ = data;
    result->keep_ = std::move(keep);
    return result;
}

std::shared_ptr<ConstantData> ConstantData::strings(Dims dims, std::vector<std::string> values) {
    auto result = std::make_shared<ConstantData>();
    result->type_ = MilDataType::string;
    result->dims_ = dims;
    result->count_ = values.size();
    result->strings_ = std::move(values);
    return result;
}

double ConstantData::number(std::size_t k) const {
    switch (storageOf(type_)) {
        case Storage::f32: return static_cast<const float*>(data())[k];
        case Storage::i32: return static_cast<const std::int32_t*>(data())[k];
        case Storage::u8: return static_cast<const std::uint8_t*>(data())[k];
        case Storage::text: return 0;
    }
    return 0;
}

std::int64_t ConstantData::integer(std::size_t k) const {
    switch (storageOf(type_)) {
        case Storage::f32: return static_cast<std::int64_t>(static_cast<const float*>(data())[k]);
        case Storage::i32: return static_cast<const std::int32_t*>(data())[k];
        case Storage::u8: return static_cast<const std::uint8_t*>(data())[k];
        case Storage::text: return 0;
    }
    return 0;
}

}  // namespace platform::mil
