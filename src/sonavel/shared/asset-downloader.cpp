/*
 * Fetches one asset to a local path, or one body into memory, over the session the caller
 * supplies. ensure returns early for an item already there; otherwise it checks offline mode,
 * creates the folder and takes one of two routes: the whole body goes to a data writer, or it is
 * streamed to a temporary file that a mover puts in place. Both routes and fetchData send their
 * request through get, which translates transport errors, and check the status before using the
 * body.
 */
#include "sonavel/shared/asset-downloader.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel::AssetDownloader {
namespace {

namespace fs = std::filesystem;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

void refuseOffline(std::string_view operation, std::string_view description) {
    if (HFClient::offlineMode()) throw DownloadError(DownloadError::NetworkDisabled{fmt::format("{}({})", operation, description)});
}

// With handlers the body is streamed to them; without, it comes back in the response, with
// maxFetchBytes passed as the limit.
platform::HttpResponse get(const platform::HttpClient& session, const std::string& url, const platform::HttpStreamHandlers* handlers,
                           std::stop_token stop) {
    try {
        const platform::HttpRequest request{.url = url};
        return handlers ? session.stream(request, *handlers, std::move(stop))
                        : session.fetch(request, HFClient::maxFetchBytes, std::move(stop));
    } catch (const platform::HttpError& error) {
        std::rethrow_exception(HFClient::transportError(error));
    }
}

// Streams a 2xx body into a new temporary file beside the destination; gives the response.
platform::HttpResponse fetchToFile(const std::string& url, const fs::path& temporary, const platform::HttpClient& session,
                                   std::stop_token stop) {
    // O_EXCL makes the open fail when the name is taken, so a file already there is not
    // overwritten. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) throw fs::filesystem_error("could not create", temporary, std::error_code(errno, std::generic_category()));
    // Closes the descriptor on every way out, exceptions included, and so before ensure moves or
    // removes the file.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    bool writing = false;
    const platform::HttpStreamHandlers handlers{
        .onResponse = [&](const platform::HttpResponse& head) { return writing = isSuccess(head.status); },
        .onChunk =
            [&](std::string_view chunk) {
                // write may take less than it was given: if 4,096 of 10,000 bytes are written, the
                // next round offers the other 5,904. An interrupted call is repeated with the same
                // bytes.
                while (!chunk.empty()) {
                    const ssize_t count = ::write(descriptor, chunk.data(), chunk.size());
                    if (count < 0 && errno == EINTR) continue;
                    if (count < 0) throw fs::filesystem_error("could not write", temporary, std::error_code(errno, std::generic_category()));
                    chunk.remove_prefix(static_cast<size_t>(count));
                }
                return true;
            },
    };
    return get(session, url, &handlers, std::move(stop));
}

}  // namespace

// The message uses the members, as the parameter has been moved from; message_ therefore has to
// stay declared after the other two.
Error::Error(std::string description, int statusCode)
    : assetDescription_(std::move(description)),
      statusCode_(statusCode),
      message_(fmt::format("Unexpected response (status {}) while downloading {}", statusCode_, assetDescription_)) {}

void defaultDataWriter(std::string_view bytes, const fs::path& destination) { platform::writeFileAtomically(destination, bytes); }

// A rename works only within one file system, which holds here because the temporary file lies
// beside the destination.
void defaultFileMover(const fs::path& temporary, const fs::path& destination) { fs::rename(temporary, destination); }

fs::path ensure(const Descriptor& descriptor, const platform::HttpClient& session, const AppLogger& logger, std::stop_token stop) {
    const fs::path& destination = descriptor.destinationURL;
    std::error_code error;
    // symlink_status does not follow links, so even a link with a missing target counts as
    // present. A lookup that fails for another reason, such as denied access, sets error and leads
    // on to the fetch.
    if (descriptor.skipIfExists && fs::symlink_status(destination, error).type() != fs::file_type::not_found && !error) {
        return destination;
    }
    // Comes after the check for an existing item, so assets already in place still work offline,
    // and before the folder is created, so a refusal leaves the disk unchanged.
    refuseOffline("ensure", descriptor.description);
    fs::create_directories(destination.parent_path());
    logger.info(fmt::format("Downloading {}…", descriptor.description));
    if (const auto* writer = std::get_if<TransferMode::DataWriter>(&descriptor.transferMode.handler)) {
        const auto response = get(session, descriptor.remoteURL, nullptr, stop);
        // Checked before the writer runs, so the body of an error response does not replace the
        // destination.
        if (!isSuccess(response.status)) throw Error(descriptor.description, response.status);
        (*writer)(response.body, destination);
    } else {
        const fs::path temporary = platform::atomicTemporaryPath(destination);
        try {
            const auto response = fetchToFile(descriptor.remoteURL, temporary, session, stop);
            if (!isSuccess(response.status)) throw Error(descriptor.description, response.status);
            std::get<TransferMode::FileMover>(descriptor.transferMode.handler)(temporary, destination);
        } catch (...) {
            // The overload with an error code does not throw for a failed removal, so the
            // exception being handled is the one the caller sees.
            fs::remove(temporary, error);
            throw;
        }
        fs::remove(temporary, error);  // a mover that copied leaves it behind
    }
    logger.info(fmt::format("Cached {} at {}", descriptor.description, destination.string()));
    return destination;
}

std::string fetchData(const std::string& url, std::string_view description, const platform::HttpClient& session,
                      const AppLogger& logger, std::stop_token stop) {
    refuseOffline("fetchData", description);
    logger.debug(fmt::format("Fetching {} from {}", description, url));
    auto response = get(session, url, nullptr, std::move(stop));
    if (!isSuccess(response.status)) throw Error(std::string(description), response.status);
    // A member of a local object is not moved implicitly on return; without std::move the body
    // would be copied.
    return std::move(response.body);
}

}  // namespace sonavel::AssetDownloader
