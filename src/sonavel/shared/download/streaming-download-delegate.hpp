#pragma once
// The receiving side of one streamed transfer (FileDownloader::streamDownload): writes a
// 2xx body into the partial file as it arrives, counts it, and runs the stall watchdog
// on the one serial scheduler all transfers share. Every field that changes is guarded
// by one lock; no callback, cancellation or log line happens while it is held.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/concurrency/timer.hpp"
#include "platform/http/http-client.hpp"
#include "sonavel/shared/download/growing-file-digest.hpp"
#include "sonavel/shared/download/progress-reporter.hpp"

namespace sonavel {

class StreamingDownloadDelegate : public std::enable_shared_from_this<StreamingDownloadDelegate> {
public:
    struct Settings {
        std::filesystem::path destination;  // the partial file
        std::int64_t resumeOffset = 0;      // bytes already in it after which a 206 continues
        std::int64_t expectedSize = -1;     // the listing's size of the file; below 1 when unknown
        std::string path;                   // the repository path, for messages
        std::int64_t minStallBytes = 0;     // fewest bytes one window must bring
        double stallWindow = 0;             // seconds of one window
        bool computesSHA256 = false;        // digest the whole content of the partial file
        TransferProgressCallback onProgress;                            // after each chunk written
        std::function<void(const platform::HttpResponse&)> onResponse;  // every response head, first
    };

    explicit StreamingDownloadDelegate(Settings settings);
    ~StreamingDownloadDelegate();
    StreamingDownloadDelegate(const StreamingDownloadDelegate&) = delete;
    StreamingDownloadDelegate& operator=(const StreamingDownloadDelegate&) = delete;

    // Stores the transfer and starts the watchdog; throws CancellationError (and cancels
    // the transfer) when cancel() came first.
    void attach(std::shared_ptr<platform::HttpTransfer> transfer);
    platform::HttpStreamHandlers handlers();
    // Ends the transfer once, with its response or failure: gives the response (and the
    // content's SHA-256), or throws stalled, the write failure, or the (translated)
    // transport failure, in that order.
    std::pair<platform::HttpResponse, std::optional<std::string>> complete(std::optional<platform::HttpResponse> response,
                                                                           std::exception_ptr failure);
    // One tick of the watchdog.
    void checkStall();
    // From any thread, before or after attach.
    void cancel();

private:
    struct State {
        std::shared_ptr<platform::HttpTransfer> transfer;
        int descriptor = -1;             // open on the partial file while a 2xx body is written
        std::int64_t bytesWritten = 0;   // bytes in the partial file from byte 0, resume offset included
        std::int64_t expectedTotal = -1;  // full size of the file; -1 when the server gives none
        std::exception_ptr writeFailure;  // first failure to open, position or write the partial file
        std::unique_ptr<GrowingFileDigest> digest;  // of everything in the partial file, when asked for
        bool finished = false;
        std::unique_ptr<platform::Timer> watchdog;
        std::int64_t bytesAtWindowStart = 0;
        bool stalled = false;
        bool cancelled = false;
    };

    bool receiveResponse(const platform::HttpResponse& head);
    bool receiveChunk(std::string_view chunk);
    // Opens the partial file for a 2xx head and positions it; the offset the body starts at.
    std::int64_t openDestination(const platform::HttpResponse& head, int& descriptor) const;
    void failWriting(std::exception_ptr failure);

    const Settings settings_;
    std::mutex lock_;
    State state_;
};

}  // namespace sonavel
