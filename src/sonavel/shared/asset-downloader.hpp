#pragma once
// Makes sure one auxiliary file (a lexicon cache, a speaker reference, a voice, a weight
// table) exists at a local path, fetching it with one plain request when it is missing,
// and fetches a small file as bytes. No resume, retry or content check beyond the status;
// like every hub access it refuses in offline mode.

#include <exception>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http/http-client.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel::AssetDownloader {

// How the body reaches the destination.
struct TransferMode {
    // The body as one block of bytes.
    using DataWriter = std::function<void(std::string_view bytes, const std::filesystem::path& destination)>;
    // The body in a temporary file beside the destination, for the mover to put in place.
    using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    std::variant<DataWriter, FileMover> handler;

    static TransferMode data(DataWriter writer) { return {std::move(writer)}; }
    static TransferMode file(FileMover mover) { return {std::move(mover)}; }
};

struct Descriptor {
    std::string description;                 // the asset's name in log lines and errors
    std::string remoteURL;                   // where to fetch it
    std::filesystem::path destinationURL;    // where it must end up
    bool skipIfExists = true;                // an item already there is used without fetching
    TransferMode transferMode;
};

// Writes the bytes atomically: the whole file is replaced in one step.
void defaultDataWriter(std::string_view bytes, const std::filesystem::path& destination);
// Renames the temporary file over the destination: the old file stays until the new one replaces it.
void defaultFileMover(const std::filesystem::path& temporary, const std::filesystem::path& destination);

class Error : public std::exception {
public:
    enum class Case { invalidResponse };
    Error(std::string description, int statusCode);
    Case errorCase() const { return Case::invalidResponse; }
    const std::string& assetDescription() const { return assetDescription_; }
    int statusCode() const { return statusCode_; }
    const std::string& description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string assetDescription_;
    int statusCode_;
    std::string message_;
};

// The destination, fetched first unless it may be skipped. Throws DownloadError
// networkDisabled when offline, Error for a failing status (leaving the destination as it
// was), and the errors of the transport, of creating the folder and of the mode's handler.
std::filesystem::path ensure(const Descriptor& descriptor, const platform::HttpClient& session, const AppLogger& logger,
                             std::stop_token stop = {});
// The body of url; the same refusals.
std::string fetchData(const std::string& url, std::string_view description, const platform::HttpClient& session,
                      const AppLogger& logger, std::stop_token stop = {});

}  // namespace sonavel::AssetDownloader
