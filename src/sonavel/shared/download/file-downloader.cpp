/*
 * Fetches a file over HTTP into a partial file that can outlive a failed attempt, so that a later
 * one can go on from its last byte. download() hands attempt() to the retry policy; each attempt
 * reads its state anew from disk, namely the partial file's size and the validator beside it, and
 * chooses between a fresh start, a range request and a file that is already complete. A failed
 * content check or a 416 removes both files, while after other error statuses attempt() leaves
 * them for resuming. fetchData() keeps the body in memory instead and has no size or digest to
 * compare it with.
 */
#include "sonavel/shared/download/file-downloader.hpp"

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/digest/digest.hpp"
#include "platform/errors/domain-error.hpp"
#include "platform/files/files.hpp"
#include "platform/random/uuid.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/download/hf-tree-lister.hpp"
#include "sonavel/shared/download/retry-policy.hpp"

namespace sonavel::FileDownloader {
namespace {

namespace fs = std::filesystem;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The stored validator, trimmed; none when it is absent, not UTF-8, or unfit for a header.
std::optional<std::string> storedValidator(const fs::path& file) {
    const auto text = platform::readWholeFile(file);
    if (!text || !platform::isValidUtf8(*text)) return std::nullopt;
    std::string trimmed = platform::trimmingWhitespaceAndNewlines(*text);
    // An empty string marks a validator that cannot go into a header line; attempt() treats it
    // like a missing one. The length 3 is explicit because a plain literal would end at its NUL,
    // and the search would miss that byte.
    if (trimmed.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::string();
    return trimmed;
}

void removeQuietly(const fs::path& file) {
    // The error_code overload reports a file system error instead of throwing it, so cleanup
    // inside a catch block does not replace the error being handled.
    std::error_code ignored;
    fs::remove(file, ignored);
}

// Gives the lowered value rather than a flag, so that callers can quote it. The substring search
// allows for parameters: "Text/HTML; charset=utf-8" matches and comes back in lower case.
std::optional<std::string> htmlContentType(const platform::HttpResponse& response) {
    const auto type = response.headers.value("Content-Type");
    if (!type) return std::nullopt;
    std::string lowered = platform::lowercased(*type);
    if (lowered.find("text/html") == std::string::npos) return std::nullopt;
    return lowered;
}

DownloadError invalidArtifact(std::string_view path, std::string reason) {
    return DownloadError(DownloadError::InvalidArtifact{std::string(path), std::move(reason)});
}

// 429 and 503 are rate limits; the server's Retry-After travels to the retry loop in a hint.
[[noreturn]] void throwRateLimited(const platform::HttpResponse& response, std::string message) {
    DownloadError limited(DownloadError::RateLimited{response.status, std::move(message)});
    // Tests whether a value is present, not its size, so a Retry-After of 0 still travels as a
    // hint.
    if (const auto seconds = HFClient::retryAfter(response)) {
        throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(limited), *seconds);
    }
    throw limited;
}

[[noreturn]] void throwFailedStatus(std::string_view path, int status) {
    // The status becomes the code of a nested error, so a handler that unwraps the cause can still
    // tell 404 from 500.
    throw DownloadError(DownloadError::DownloadFailed{std::string(path), std::make_exception_ptr(platform::DomainError("HTTP", status))});
}

// The first 512 bytes of a file; empty when it cannot be opened.
std::string head(const fs::path& file) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    std::string bytes(512, '\0');
    size_t filled = 0;
    // read() may give less than was asked for, so this goes on until 512 bytes are there or the
    // file ends. An interrupted call is repeated; another error ends the loop with what was read
    // so far. A 20-byte file is cut to 20 bytes below, without the zero padding.
    while (filled < bytes.size()) {
        const ssize_t count = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        filled += static_cast<size_t>(count);
    }
    ::close(descriptor);
    bytes.resize(filled);
    return bytes;
}

// One attempt of download(): resume or start over, stream, judge the answer.
fs::path attempt(int number, const platform::HttpRequest& request, const ExpectedFile& file, const fs::path& partial,
                 const TransferProgressCallback& onProgress, const DownloadConfig& config, const TransferContext& context) {
    // Checked in each attempt, so offline mode switched on between two attempts stops the next
    // one.
    if (HFClient::offlineMode()) throw DownloadError(DownloadError::NetworkDisabled{"download(" + file.path + ")"});
    const fs::path validator = validatorFile(partial);
    platform::HttpRequest copy = request;
    const std::int64_t size = fileSize(partial);
    const auto stored = storedValidator(validator);
    std::int64_t offset = 0;
    // Without a usable validator nothing ties these bytes to the version the server holds now, so
    // they are dropped and the whole file is requested.
    if (size > 0 && (!stored || stored->empty())) {
        clearPartialDownload(partial);
    } else if (size > 0 && (file.size < 1 || size < file.size)) {
        // With 1000 bytes on disk, bytes 0 to 999 are held and "bytes=1000-" asks for the rest.
        // If-Range makes the server answer with the whole file when the validator no longer
        // matches; without it, the tail of a new version could be joined to the head of an old
        // one.
        copy.headers.set("Range", fmt::format("bytes={}-", size));
        copy.headers.set("If-Range", *stored);
        downloadLogger().info(fmt::format("Resuming {} from byte {} (attempt {})", file.path, size, number));
        offset = size;
    } else if (size > 0) {
        // The partial file has reached the expected size or passed it. If it passes the checks, no
        // request is needed; otherwise it is cleared and the code below fetches the file from byte
        // 0, as offset is still 0.
        try {
            validateDownloadedArtifact(partial, nullptr, file);
            removeQuietly(validator);
            return partial;
        } catch (const DownloadError&) {
            clearPartialDownload(partial);
        }
    }

    // Storing the validator ahead of the body lets a transfer cut off midway be resumed. An error
    // status such as 503 leaves the old one in place, since it still describes the bytes on disk.
    const auto storeValidator = [&validator](const platform::HttpResponse& head) {
        // A 206 continues what the stored validator describes; any other success starts over.
        if (head.status == 206 || !isSuccess(head.status)) return;
        if (const auto value = resumeValidator(head)) {
            try {
                // Every transfer head rewrites it; losing it in a crash only costs a restart from byte 0.
                platform::writeFileAtomically(validator, *value, platform::Durability::unsynced);
            } catch (const platform::AtomicWriteError&) {
                // Without it the next attempt starts from byte 0, which is merely slower.
            }
        } else {
            // The old validator belongs to content that is about to be overwritten; kept, it would
            // vouch for bytes it does not describe.
            removeQuietly(validator);
        }
    };
    const auto [response, contentSHA256] = streamDownload(copy, partial, offset, file.size, file.path, config.minStallBytes,
                                                          config.stallWindow, file.sha256.has_value(), context,
                                                          onProgress, storeValidator);
    const int status = response.status;
    // Comes before the general status check, which would report a plain failure and lose the
    // server's waiting time.
    if (status == 429 || status == 503) {
        throwRateLimited(response, fmt::format("Rate limited while downloading {} (HTTP {})", file.path, status));
    }
    // The range starts at or beyond the end of the server's file, so asking for it again would not
    // help. Clearing both files makes a following attempt start from byte 0.
    if (status == 416) {
        clearPartialDownload(partial);
        throw invalidArtifact(file.path, "server rejected resume range (416)");
    }
    if (!isSuccess(status)) throwFailedStatus(file.path, status);
    try {
        validateDownloadedArtifact(partial, &response, file, contentSHA256);
    } catch (const DownloadError&) {
        // Resuming would append to content already found wrong, so the next attempt must not see
        // it.
        clearPartialDownload(partial);
        throw;
    }
    removeQuietly(validator);
    return partial;
}

}  // namespace

// Appends to the full name, where replace_extension() would drop ".partial": "model.partial" gives
// "model.partial.etag".
fs::path validatorFile(const fs::path& partialFile) { return fs::path(partialFile.string() + ".etag"); }

fs::path download(const platform::HttpRequest& request, const ExpectedFile& file, const std::optional<fs::path>& partialFile,
                  const TransferProgressCallback& onProgress, int maxAttempts, double minBackoff,
                  const DownloadConfig& config, const TransferContext& context) {
    // Chosen once, outside the retry loop, so that the attempts share one path and each can resume
    // what the last one left.
    const fs::path partial = partialFile.value_or(fs::temp_directory_path() / (platform::randomUuid() + ".partial"));
    return RetryPolicy::withRetry(
        file.path, maxAttempts, minBackoff, downloadLogger(),
        [&](int number) { return attempt(number, request, file, partial, onProgress, config, context); }, context.stop,
        context.retry);
}

std::string fetchData(const std::string& url, std::string_view description, int maxAttempts, double minBackoff,
                      const TransferContext& context) {
    const auto refuseOffline = [&] {
        if (HFClient::offlineMode()) {
            throw DownloadError(DownloadError::NetworkDisabled{"fetchFile(" + std::string(description) + ")"});
        }
    };
    // Refuses before a request is built; the call inside the retry loop covers a change of mode
    // between attempts.
    refuseOffline();
    const platform::HttpRequest request = HFClient::hubRequest(url, HFClient::quietRequestLimit());
    return RetryPolicy::withRetry(
        description, maxAttempts, minBackoff, downloadLogger(),
        [&](int) {
            refuseOffline();
            platform::HttpResponse response = HFClient::fetch(context.session(), request, HFClient::maxFetchBytes, context.stop);
            const int status = response.status;
            if (status == 429 || status == 503) {
                throwRateLimited(response, fmt::format("Rate limited while fetching {} (HTTP {})", description, status));
            }
            if (!isSuccess(status)) throwFailedStatus(description, status);
            if (const auto type = htmlContentType(response)) throw invalidArtifact(description, "server returned Content-Type: " + *type);
            if (response.body.empty()) throw invalidArtifact(description, "empty file");
            if (HFClient::looksLikeHTML(response.body)) throw invalidArtifact(description, "response body begins with HTML markup");
            // A member of a local variable is not moved implicitly on return, so without std::move
            // the body would be copied.
            return std::move(response.body);
        },
        context.stop, context.retry);
}

// Goes from cheap checks to costly ones: header, size, first 512 bytes, then digests over the
// whole file. Markup is looked for before the sizes are compared, so an HTML page served with
// status 200 is reported as such and not as a size mismatch.
void validateDownloadedArtifact(const fs::path& file, const platform::HttpResponse* response, const ExpectedFile& expected,
                                const std::optional<std::string>& contentSHA256) {
    if (response != nullptr) {
        if (const auto type = htmlContentType(*response)) throw invalidArtifact(expected.path, "server returned Content-Type: " + *type);
    }
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size == 0) throw invalidArtifact(expected.path, "empty file");
    if (HFClient::looksLikeHTML(head(file))) throw invalidArtifact(expected.path, "response body begins with HTML markup");
    if (expected.size >= 1 && static_cast<std::int64_t>(size) != expected.size) {
        throw invalidArtifact(expected.path, fmt::format("size mismatch (expected {} bytes, got {})", expected.size, size));
    }
    if (expected.sha256) {
        std::string actual;
        try {
            // A digest computed during the transfer spares a second read. It is absent when
            // attempt() checks a partial file found complete on disk, and then the file is read
            // here.
            actual = contentSHA256 ? *contentSHA256
                                   : platform::lowercaseHex(platform::digestFile(file, platform::Digest(platform::Digest::Algorithm::sha256)));
        } catch (const fs::filesystem_error& failure) {
            // A read failure takes the same form as a mismatch, so attempt() clears the partial
            // file for it too.
            throw invalidArtifact(expected.path, failure.what());
        }
        if (actual != *expected.sha256) {
            throw invalidArtifact(expected.path, fmt::format("SHA-256 mismatch (expected {}, got {})", *expected.sha256, actual));
        }
    }
    if (expected.gitBlobSHA1) {
        std::string actual;
        try {
            // A git blob id covers a short header with the content's length ahead of the content.
            // The size therefore goes into the digest first, and a plain SHA-1 of the file would
            // not match.
            actual = platform::lowercaseHex(platform::digestFile(file, gitBlobDigest(static_cast<std::int64_t>(size))));
        } catch (const fs::filesystem_error& failure) {
            throw invalidArtifact(expected.path, failure.what());
        }
        if (actual != *expected.gitBlobSHA1) {
            throw invalidArtifact(expected.path,
                                  fmt::format("git blob SHA-1 mismatch (expected {}, got {})", *expected.gitBlobSHA1, actual));
        }
    }
}

std::int64_t fileSize(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

void clearPartialDownload(const fs::path& partialFile) {
    removeQuietly(partialFile);
    removeQuietly(validatorFile(partialFile));
}

std::optional<std::string> resumeValidator(const platform::HttpResponse& response) {
    // If-Range needs a strong validator, so a weak tag such as W/"abc" is passed over: it may stay
    // the same while the bytes differ.
    if (auto etag = response.headers.value("ETag"); etag && !etag->starts_with("W/")) return etag;
    return response.headers.value("Last-Modified");
}

}  // namespace sonavel::FileDownloader
