#pragma once
// Brings one file from the model hub onto disk: streams it into a ".partial" file,
// resumes an interrupted transfer with a range request guarded by the stored validator
// ("<file>.partial.etag"), retries transient failures, and refuses HTML pages, empty files
// and files of the wrong size or content. Also fetches a small file as one block of bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http-client.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/progress-reporter.hpp"

namespace sonavel::FileDownloader {

// What the listing says of the file being fetched.
struct ExpectedFile {
    std::string path;                   // repository path: names the file in messages, labels the retries
    std::int64_t size = -1;             // bytes; below 1 when unknown
    std::optional<std::string> sha256;  // lower-case hex, when the listing gave the file's SHA-256
    // Lower-case hex, when the listing gave the id of the git blob the file is kept as.
    std::optional<std::string> gitBlobSHA1 = std::nullopt;
};

// Fetches into partialFile (absent: a fresh "<UUID>.partial" in the temporary folder) and
// gives it back complete and checked; the caller moves it into place. request is the
// prepared GET (URL, time-out, bearer); every attempt works on a copy. Throws the last
// attempt's DownloadError, a transport or file error, or the cancellation.
std::filesystem::path download(const platform::HttpRequest& request, const ExpectedFile& file,
                               const std::optional<std::filesystem::path>& partialFile,
                               const TransferProgressCallback& onProgress, int maxAttempts, double minBackoff,
                               const DownloadConfig& config, const TransferContext& context);

// A small file's whole body from the hub, with the bearer, retries and the same refusals.
std::string fetchData(const std::string& url, std::string_view description, int maxAttempts, double minBackoff,
                      const TransferContext& context);

// Throws DownloadError invalidArtifact when the file is served as HTML, is empty, begins
// with HTML markup, differs in size, or differs from the expected SHA-256 (contentSHA256:
// the file's own, when already known) or git blob id.
void validateDownloadedArtifact(const std::filesystem::path& file, const platform::HttpResponse* response,
                                const ExpectedFile& expected,
                                const std::optional<std::string>& contentSHA256 = std::nullopt);
// Bytes of the file; 0 when it is absent or unreadable.
std::int64_t fileSize(const std::filesystem::path& file);
// Removes the partial file and its validator; absent ones are no error.
void clearPartialDownload(const std::filesystem::path& partialFile);
// A strong ETag, else Last-Modified, else none.
std::optional<std::string> resumeValidator(const platform::HttpResponse& response);
// The partial file's validator beside it.
std::filesystem::path validatorFile(const std::filesystem::path& partialFile);

// A streamed answer, with the SHA-256 of the partial file's whole content (lower-case hex)
// when it was asked for and a 2xx body was written.
struct StreamedResponse {
    platform::HttpResponse response;
    std::optional<std::string> sha256;
};

// One GET written straight into the partial file: after its first resumeOffset bytes for
// a 206 that continues there, from byte 0 for any other 2xx. A watchdog cancels the
// transfer when fewer than minStallBytes arrive in one stallWindow (seconds); either below
// 1 or not above 0 turns it off. computesSHA256 digests the content as it is written, so
// that checking it needs no second pass. expectedSize is the listing's size of the file
// (below 1 when unknown): the space of a body whose total agrees is reserved when it
// starts. onResponse sees every response head before any body byte is written. Gives the
// response once its body is on disk; any status comes back.
StreamedResponse streamDownload(const platform::HttpRequest& request, const std::filesystem::path& destination,
                                std::int64_t resumeOffset, std::int64_t expectedSize, std::string_view path,
                                std::int64_t minStallBytes, double stallWindow, bool computesSHA256,
                                const TransferContext& context,
                                const TransferProgressCallback& onProgress,
                                const std::function<void(const platform::HttpResponse&)>& onResponse);

}  // namespace sonavel::FileDownloader
