#pragma once
// The per-folder registries of the neural G2P models: one live instance per model folder,
// held weakly, so that the registry never keeps a model loaded that nobody uses.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/folders/folders.hpp"

namespace sonavel {

// The folder, or the cache root's "Models" without one, with "." and ".." parts and symbolic
// links resolved; the empty text when the cache root cannot be made.
std::string g2pModelFolderKey(const std::optional<std::filesystem::path>& directory, const platform::FolderEnvironment& folders);

// Where the neural G2P models find their bundles: the folder, or the cache root's "Models"
// without one, followed by "kokoro". Throws when the cache root cannot be made.
std::filesystem::path g2pKokoroDirectory(const std::optional<std::filesystem::path>& directory, const platform::FolderEnvironment& folders);

template <class Model>
class G2PModelRegistry {
public:
    // The live instance under key, or the one make() gives, registered in its place.
    template <class Make>
    std::shared_ptr<Model> shared(const std::string& key, Make&& make) {
        const std::lock_guard hold(lock_);
        if (const auto found = models_.find(key); found != models_.end()) {
            if (auto live = found->second.lock()) return live;
        }
        std::erase_if(models_, [](const auto& entry) { return entry.second.expired(); });
        std::shared_ptr<Model> model = make();
        models_[key] = model;
        return model;
    }

private:
    std::mutex lock_;
    std::map<std::string, std::weak_ptr<Model>> models_;
};

}  // namespace sonavel
