#pragma once
// Loading models from the local cache with recovery: make sure the files are present and
// current (downloading them when not), load, and when loading fails decide whether the
// cache is to blame. A failure that a fresh download cannot cure (offline mode,
// cancellation, a transient network error, an error that declares itself unrelated to the
// cache, a model this runtime cannot run) leaves the cache alone. Any other failure is
// first checked against the hub's listing: only files found damaged lead to one purge,
// one new download and one more try.

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

// An error that says whether its failure lies outside the model cache, so that deleting
// and downloading the cache again would not help.
class ModelCachePreservingError {
public:
    virtual ~ModelCachePreservingError() = default;
    virtual bool preservesModelCache() const = 0;
};

namespace ModelHub {
namespace detail {
void loadWithRecovery(Repo repo, const std::filesystem::path& directory, const std::set<std::string>& requiredFiles,
                      std::optional<std::string_view> variant, const DownloadConfig& config,
                      const DownloadProgressHandler& progressHandler, const std::function<void()>& body,
                      const TransferContext& context);
}  // namespace detail

// Runs body (at most twice) once requiredFiles are present and current in
// <directory>/<folderName>, and gives its value; see the rule above.
template <class Body>
auto loadWithRecovery(Repo repo, const std::filesystem::path& directory, const std::set<std::string>& requiredFiles,
                      std::optional<std::string_view> variant, const DownloadConfig& config,
                      const DownloadProgressHandler& progressHandler, Body&& body, const TransferContext& context = {})
    -> std::invoke_result_t<Body&> {
    using Value = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<Value>) {
        detail::loadWithRecovery(repo, directory, requiredFiles, variant, config, progressHandler, [&] { body(); }, context);
    } else {
        std::optional<Value> value;
        detail::loadWithRecovery(repo, directory, requiredFiles, variant, config, progressHandler,
                                 [&] { value.emplace(body()); }, context);
        return std::move(*value);
    }
}

// Whether a failed load is one that deleting and fetching the cache again cannot cure, so
// that the cache stays: offline mode, a cancellation, a transient network error, a bundle
// no backend here runs, or an error that says so itself.
bool failureKeepsModelCache(const std::exception_ptr& failure);

// Loads the compiled bundles by name (in the given order) with one configuration, after
// the required files of the repository and the names are present; a failure that the
// rule lets recover deletes the named bundles only.
std::map<std::string, platform::Model> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                  const std::filesystem::path& directory,
                                                  platform::ComputeUnits computeUnits,
                                                  std::optional<std::string_view> variant, const DownloadConfig& config,
                                                  const DownloadProgressHandler& progressHandler,
                                                  const TransferContext& context = {});

}  // namespace ModelHub
}  // namespace sonavel
