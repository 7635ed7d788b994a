/*
 * Walks the entries of an in-memory tar archive through libarchive, whose functions are reached
 * through a table loaded at run time. The constructor opens one libarchive handle over the
 * caller's bytes, next() advances it to a header and copies that into an ArchiveEntry, and
 * readData() pulls the blocks that follow. Both move the same position, so an entry's data must be
 * read before next() is called again. Failures surface as ArchiveError.
 */
#include "platform/compression/archive-reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "platform/host/shared-libraries.hpp"

namespace platform {
namespace {

// libarchive is opened on the first archive rather than at every program start.
#define QUILLBAY_ARCHIVE_FUNCTIONS(X)                                                                          \
    X(archive_read_new) X(archive_read_free) X(archive_read_support_filter_gzip) X(archive_read_support_format_tar) \
    X(archive_read_open_memory) X(archive_read_next_header) X(archive_read_data_block) X(archive_error_string)  \
    X(archive_filter_bytes) X(archive_entry_pathname) X(archive_entry_filetype) X(archive_entry_perm)          \
    X(archive_entry_size) X(archive_entry_symlink) X(archive_entry_hardlink) X(archive_entry_mtime)            \
    X(archive_entry_mtime_nsec)

QUILLBAY_ENTRY_POINTS(Archive, libarchive, "libarchive", QUILLBAY_ARCHIVE_FUNCTIONS, "libarchive.so.13")

}  // namespace

// Owns the libarchive object, so it is freed even when the constructor throws halfway.
struct ArchiveReader::Handle {
    struct archive* archive = nullptr;
    ~Handle() {
        if (archive != nullptr) libarchive().archive_read_free(archive);
    }
    // libarchive owns the message, so the exception must copy it before the handle is freed;
    // fallback serves when there is none.
    [[noreturn]] void fail(const char* fallback) const {
        const char* message = libarchive().archive_error_string(archive);
        throw ArchiveError(message != nullptr ? message : fallback);
    }
};

ArchiveReader::ArchiveReader(std::span<const std::byte> archive) : handle_(std::make_unique<Handle>()) {
    const auto& functions = libarchive();
    handle_->archive = functions.archive_read_new();
    if (handle_->archive == nullptr) throw ArchiveError("could not start reading an archive");
    // Only what update archives are: tar, plain or gzipped.
    functions.archive_read_support_filter_gzip(handle_->archive);
    functions.archive_read_support_format_tar(handle_->archive);
    if (functions.archive_read_open_memory(handle_->archive, archive.data(), archive.size()) != ARCHIVE_OK)
        handle_->fail("the archive could not be opened");
}

ArchiveReader::~ArchiveReader() = default;

std::optional<ArchiveEntry> ArchiveReader::next() {
    const auto& functions = libarchive();
    struct archive_entry* header = nullptr;
    const int status = functions.archive_read_next_header(handle_->archive, &header);
    if (status == ARCHIVE_EOF) return std::nullopt;
    // Warnings pass and the entry is still used: ARCHIVE_WARN is -20, while ARCHIVE_FAILED (-25)
    // and ARCHIVE_FATAL (-30) throw.
    if (status < ARCHIVE_WARN) handle_->fail("the archive is damaged");
    ArchiveEntry entry;
    const char* path = functions.archive_entry_pathname(header);
    entry.path = path != nullptr ? path : "";
    // Asked before the file type, which has no value of its own for a hard link.
    const char* hardLink = functions.archive_entry_hardlink(header);
    if (hardLink != nullptr) {
        entry.type = ArchiveEntry::Type::hardLink;
        entry.linkTarget = hardLink;
    } else {
        switch (functions.archive_entry_filetype(header)) {
        case AE_IFREG: entry.type = ArchiveEntry::Type::regular; break;
        case AE_IFDIR: entry.type = ArchiveEntry::Type::directory; break;
        case AE_IFLNK: {
            entry.type = ArchiveEntry::Type::symbolicLink;
            const char* target = functions.archive_entry_symlink(header);
            entry.linkTarget = target != nullptr ? target : "";
            break;
        }
        default: entry.type = ArchiveEntry::Type::other; break;
        }
    }
    // The mask keeps setuid, setgid and sticky along with the nine access bits, so 04755 stays
    // whole.
    entry.permissions = static_cast<std::uint32_t>(functions.archive_entry_perm(header)) & 07777;
    entry.size = functions.archive_entry_size(header);
    entry.modificationSeconds = functions.archive_entry_mtime(header);
    entry.modificationNanoseconds = functions.archive_entry_mtime_nsec(header);
    return entry;
}

// The bytes passed to block are libarchive's and last only until the next one is read, so block
// must copy what it keeps.
void ArchiveReader::readData(const std::function<void(std::int64_t offset, std::span<const std::byte> bytes)>& block) {
    const auto& functions = libarchive();
    while (true) {
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = functions.archive_read_data_block(handle_->archive, &data, &size, &offset);
        // Here the end means that of this entry's data, not of the archive.
        if (status == ARCHIVE_EOF) return;
        if (status < ARCHIVE_WARN) handle_->fail("the archive is damaged");
        block(offset, {static_cast<const std::byte*>(data), size});
    }
}

// Filter -1 is the one nearest the input, so a gzipped archive counts compressed bytes.
std::int64_t ArchiveReader::consumedBytes() const { return libarchive().archive_filter_bytes(handle_->archive, -1); }

}  // namespace platform
