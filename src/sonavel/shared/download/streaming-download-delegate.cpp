/*
 * Streams one HTTP body into a partial file, hashes it on the way when asked, and cancels the
 * transfer when too few bytes arrive within a time window. streamDownload() sets the order:
 * attach(), then the stream with its two handlers, then complete(). Handlers, watchdog ticks and
 * cancel() share state_ under lock_, which is released before calls into the transfer or the
 * caller's callbacks. Failures are recorded where they happen, and complete() picks the one to
 * throw.
 */
#include "sonavel/shared/download/streaming-download-delegate.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/file-downloader.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel {
namespace {

// The one serial queue of every transfer's watchdog: ticks never run at the same time.
std::shared_ptr<platform::Scheduler> watchdogScheduler() {
    static const std::shared_ptr<platform::Scheduler> scheduler = std::make_shared<platform::LiveScheduler>();
    return scheduler;
}

// The whole text has to be a number: "12a", an empty text, a leading space and a value too large
// for 64 bits all give none.
std::optional<std::int64_t> decimal(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The last "/"-separated piece of Content-Range ("bytes 500-999/1000" gives 1000).
std::optional<std::int64_t> rangeTotal(const std::string& contentRange) {
    // A total of "*" is no number and gives none; receiveResponse() then works from the content
    // length.
    std::string_view text = contentRange;
    while (text.ends_with('/')) text.remove_suffix(1);
    const size_t slash = text.rfind('/');
    return decimal(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// The first byte of "bytes <first>-<last>/<total>".
std::optional<std::int64_t> rangeStart(const std::string& contentRange) {
    std::string_view text = contentRange;
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    return decimal(text.substr(0, text.find('-')));
}

// Reads errno, so it has to be called directly after the failed system call, before another call
// can overwrite it.
std::filesystem::filesystem_error fileFailure(const char* what, const std::filesystem::path& file) {
    return std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

}  // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(Settings settings) : settings_(std::move(settings)) {}

// Closes the file when complete() was never reached; complete() sets the descriptor to -1, so it
// is not closed twice.
StreamingDownloadDelegate::~StreamingDownloadDelegate() {
    if (state_.descriptor >= 0) ::close(state_.descriptor);
}

void StreamingDownloadDelegate::attach(std::shared_ptr<platform::HttpTransfer> transfer) {
    {
        std::unique_lock guard(lock_);
        // cancel() may have come before there was a transfer to stop, leaving only its flag. The
        // flag is honoured here, before any streaming starts.
        if (state_.cancelled) {
            state_.finished = true;
            guard.unlock();
            transfer->cancel();
            throw platform::CancellationError();
        }
        state_.transfer = transfer;
    }
    // Either setting can switch the watchdog off. The negated comparison also catches a NaN
    // window.
    if (settings_.minStallBytes < 1 || !(settings_.stallWindow > 0)) return;
    // At least one tick of the scheduler's unit, so that a tiny window does not round down to
    // zero.
    const auto window = std::max(std::chrono::duration_cast<platform::Scheduler::Duration>(
                                     std::chrono::duration<double>(settings_.stallWindow)),
                                 platform::Scheduler::Duration(1));
    auto watchdog = std::make_unique<platform::Timer>(watchdogScheduler());
    // The delegate owns the timer, so a strong pointer here would keep both alive for as long as
    // the timer is held. It also means that the delegate must be owned by a shared_ptr, or the
    // checks would do nothing.
    watchdog->scheduleRepeating(window, [weak = weak_from_this()](platform::Timer::Generation) {
        if (auto self = weak.lock()) self->checkStall();
    });
    std::lock_guard guard(lock_);
    state_.watchdog = std::move(watchdog);
}

// The handlers hold a plain this, so the delegate has to outlive the stream; streamDownload()
// keeps it for that time.
platform::HttpStreamHandlers StreamingDownloadDelegate::handlers() {
    return platform::HttpStreamHandlers{
        .onResponse = [this](const platform::HttpResponse& head) { return receiveResponse(head); },
        .onChunk = [this](std::string_view chunk) { return receiveChunk(chunk); },
    };
}

// Returns where the first byte of the body belongs: resumeOffset or 0. The descriptor is handed
// out through the parameter so that the caller can close it when a later step throws.
std::int64_t StreamingDownloadDelegate::openDestination(const platform::HttpResponse& head, int& descriptor) const {
    const auto& file = settings_.destination;
    // No O_TRUNC: the stored bytes must survive until the answer shows whether it continues them.
    // O_NOFOLLOW makes the call fail when the last path component is a symbolic link.
    descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) throw fileFailure("could not open the partial file", file);
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) throw fileFailure("could not read the size of", file);
    if (head.status == 206) {
        // Appending is right only when the answer continues exactly where the file ends;
        // anything else would splice two different byte ranges together.
        const auto contentRange = head.headers.value("Content-Range");
        const auto start = contentRange ? rangeStart(*contentRange) : std::nullopt;
        // With resumeOffset 500 this takes "bytes 500-999/1000" and a file of exactly 500 bytes. A
        // missing or unreadable range is an empty optional, which equals no number.
        if (start == settings_.resumeOffset && info.st_size == settings_.resumeOffset) {
            if (::lseek(descriptor, 0, SEEK_END) < 0) throw fileFailure("could not position", file);
            return settings_.resumeOffset;
        }
        // The stored bytes go too, so a later resume that goes by the file's size starts at 0
        // instead of meeting the same mismatch. The error thrown next counts as retryable.
        if (::ftruncate(descriptor, 0) != 0) throw fileFailure("could not cut", file);
        throw DownloadError(DownloadError::InvalidArtifact{
            settings_.path, fmt::format("server resumed at {} instead of byte {}", contentRange.value_or("an unknown range"),
                                        settings_.resumeOffset)});
    }
    // Any other 2xx status brings the file from its beginning, even if a resume was asked for, so
    // the old bytes must not stay.
    if (::ftruncate(descriptor, 0) != 0) throw fileFailure("could not cut", file);
    if (::lseek(descriptor, 0, SEEK_SET) < 0) throw fileFailure("could not position", file);
    return 0;
}

bool StreamingDownloadDelegate::receiveResponse(const platform::HttpResponse& head) {
    if (settings_.onResponse) settings_.onResponse(head);
    if (head.status < 200 || head.status > 299) return true;  // the caller judges the status; its body is dropped

    int descriptor = -1;
    std::int64_t offset = 0;
    try {
        offset = openDestination(head, descriptor);
    } catch (...) {
        // The descriptor is not in state_ yet, so neither complete() nor the destructor would
        // close it.
        if (descriptor >= 0) ::close(descriptor);
        std::lock_guard guard(lock_);
        state_.writeFailure = std::current_exception();
        return false;
    }
    // -1 means unknown and reaches onProgress as such. A Content-Range total comes first;
    // otherwise the content length counts only what is still to come, so 500 stored and 500
    // announced make 1000.
    std::int64_t total = -1;
    const auto contentRange = head.headers.value("Content-Range");
    if (const auto fromRange = contentRange ? rangeTotal(*contentRange) : std::nullopt) {
        total = *fromRange;
    } else if (head.expectedContentLength >= 0) {
        total = offset + head.expectedContentLength;
    }
    // The rest of the file's blocks are set aside at once, the size staying that of the bytes
    // written (which a resume goes by): the filesystem then allocates a few extents instead
    // of a block per page written, a tenth of a large download's CPU. Only a total the
    // listing agrees with is reserved, so that no answer can claim the disk without sending
    // it; a filesystem that cannot reserve is written as before.
    if (total == settings_.expectedSize && total > offset) {
        (void)::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, offset, total - offset);
    }
    // The digest reads what a 206 continues as well as what it brings.
    auto digest = settings_.computesSHA256 ? std::make_unique<GrowingFileDigest>(settings_.destination, offset) : nullptr;
    // Set together, so that a chunk finds the descriptor, count and digest in agreement.
    std::lock_guard guard(lock_);
    state_.descriptor = descriptor;
    state_.bytesWritten = offset;
    state_.expectedTotal = total;
    state_.digest = std::move(digest);
    return true;
}

bool StreamingDownloadDelegate::receiveChunk(std::string_view chunk) {
    std::int64_t written = 0;
    std::int64_t total = 0;
    {
        std::lock_guard guard(lock_);
        if (state_.writeFailure) return false;
        if (state_.descriptor < 0) return true;  // the body of a failing status is dropped
        // The write happens under the lock so that the count never disagrees with the file.
        std::string_view rest = chunk;
        // write() may take only part of the data, so the loop goes on with the remainder; an
        // interrupted call is simply repeated.
        while (!rest.empty()) {
            const ssize_t count = ::write(state_.descriptor, rest.data(), rest.size());
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                state_.writeFailure = std::make_exception_ptr(fileFailure("could not write", settings_.destination));
                break;
            }
            rest.remove_prefix(static_cast<size_t>(count));
        }
        // Only what reached the file is counted and hashed. If a chunk of 100 bytes fails after
        // 60, both advance by 60 and still match the file.
        const std::string_view stored = chunk.substr(0, chunk.size() - rest.size());
        state_.bytesWritten += static_cast<std::int64_t>(stored.size());
        if (state_.digest) state_.digest->append(stored);
        if (state_.writeFailure) {
            state_.cancelled = true;
            return false;  // ends the transfer; complete() gives the write failure
        }
        written = state_.bytesWritten;
        total = state_.expectedTotal;
    }
    // Called without the lock, so a slow callback does not hold up the watchdog, and one that
    // calls cancel() does not block itself.
    if (settings_.onProgress) settings_.onProgress(written, total);
    return true;
}

// Has to follow the end of the stream. Cancelling for a stall, or refusing data after a failed
// write, can make the transfer fail as well, so these two causes are looked at before the
// transfer's own failure, which would hide them.
std::pair<platform::HttpResponse, std::optional<std::string>> StreamingDownloadDelegate::complete(
    std::optional<platform::HttpResponse> response, std::exception_ptr failure) {
    std::unique_ptr<platform::Timer> watchdog;
    bool stalled = false;
    std::exception_ptr writeFailure;
    std::unique_ptr<GrowingFileDigest> digest;
    {
        std::lock_guard guard(lock_);
        // Moved out here and destroyed after the lock is released, so a tick waiting for lock_ can
        // still get through. It then sees finished and returns.
        watchdog = std::move(state_.watchdog);
        state_.finished = true;
        state_.transfer.reset();
        if (state_.descriptor >= 0) ::close(state_.descriptor);
        state_.descriptor = -1;
        stalled = state_.stalled;
        writeFailure = state_.writeFailure;
        digest = std::move(state_.digest);
    }
    watchdog.reset();
    if (stalled) throw DownloadError(DownloadError::Stalled{settings_.path, settings_.stallWindow});
    if (writeFailure) std::rethrow_exception(writeFailure);
    // An HttpError is translated; an exception of another type passes through this block
    // unchanged.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const platform::HttpError& error) {
            std::rethrow_exception(HFClient::transportError(error));
        }
    }
    if (!response) throw DownloadError(DownloadError::InvalidResponse{});
    std::optional<std::string> sha256;
    try {
        if (digest) sha256 = digest->finish();
    } catch (const std::filesystem::filesystem_error&) {
        // The check then reads the file itself, and reports what it finds.
    }
    return {std::move(*response), std::move(sha256)};
}

void StreamingDownloadDelegate::checkStall() {
    std::shared_ptr<platform::HttpTransfer> transfer;
    {
        std::lock_guard guard(lock_);
        if (state_.finished || state_.stalled || !state_.transfer) return;
        // With minStallBytes 1000, a count of 5000 at the last tick and 5400 now is a stall.
        // Waiting for the response counts as well, and so does the dropped body of a failing
        // status, as neither adds bytes. A transfer that stops just after filling its quota is
        // caught only at the next tick.
        const std::int64_t delta = state_.bytesWritten - state_.bytesAtWindowStart;
        state_.bytesAtWindowStart = state_.bytesWritten;
        if (delta >= settings_.minStallBytes) return;
        // Set before the transfer is cancelled, so that complete() reports the stall and not the
        // cancellation it caused.
        state_.stalled = true;
        transfer = state_.transfer;
    }
    downloadLogger().warning(fmt::format("Download of {} stalled (<{} bytes in {}s); cancelling for retry.", settings_.path,
                                         settings_.minStallBytes, static_cast<long long>(settings_.stallWindow)));
    transfer->cancel();
}

// Before attach() this leaves only the flag; after complete() there is no transfer left to stop.
void StreamingDownloadDelegate::cancel() {
    std::shared_ptr<platform::HttpTransfer> transfer;
    {
        std::lock_guard guard(lock_);
        state_.cancelled = true;
        transfer = state_.transfer;
    }
    if (transfer) transfer->cancel();
}

namespace FileDownloader {

StreamedResponse streamDownload(const platform::HttpRequest& request, const std::filesystem::path& destination,
                                std::int64_t resumeOffset, std::int64_t expectedSize, std::string_view path,
                                std::int64_t minStallBytes, double stallWindow, bool computesSHA256,
                                const TransferContext& context,
                                const TransferProgressCallback& onProgress,
                                const std::function<void(const platform::HttpResponse&)>& onResponse) {
    auto delegate = std::make_shared<StreamingDownloadDelegate>(StreamingDownloadDelegate::Settings{
        destination, resumeOffset, expectedSize, std::string(path), minStallBytes, stallWindow, computesSHA256, onProgress, onResponse});
    auto transfer = std::make_shared<platform::HttpTransfer>(context.session(), request);
    // If stop was already requested, the callback runs right here, and attach() then throws. Being
    // declared after the delegate, it is destroyed first, and its destructor waits for a call
    // running on another thread, so the captured reference stays valid.
    std::stop_callback onCancel(context.stop, [&delegate] { delegate->cancel(); });
    delegate->attach(transfer);
    std::optional<platform::HttpResponse> response;
    std::exception_ptr failure;
    try {
        response = transfer->stream(delegate->handlers());
    } catch (...) {
        // Kept for complete(), which has to run after a failure too: it closes the file, ends the
        // watchdog and chooses the error.
        failure = std::current_exception();
    }
    auto [answer, sha256] = delegate->complete(std::move(response), failure);
    return {std::move(answer), std::move(sha256)};
}

}  // namespace FileDownloader
}  // namespace sonavel
