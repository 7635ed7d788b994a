#pragma once
// The observable download state of every on-device model feature, for the interface:
// refreshed from disk, moved by downloads and their progress. Safe from any thread; the
// change callback is told only of real changes, one call at a time, and the view layer
// hops it to its own thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "transcription/model-catalogue.hpp"

namespace transcription {

class ModelInventory {
public:
    using States = std::map<ModelFeature, ModelState>;
    using OnChange = std::function<void(const States&)>;

    // Every feature takes its initial entry unchanged, else awaiting.
    explicit ModelInventory(std::shared_ptr<const ModelProvisioning> provisioning, const States& initial = {});
    ~ModelInventory();
    ModelInventory(const ModelInventory&) = delete;
    ModelInventory& operator=(const ModelInventory&) = delete;

    States states() const;
    void setStates(States states);
    // Called with the new states after each real change; set it before the inventory is shared,
    // never from inside the callback.
    void setOnChange(OnChange onChange);

    ModelState state(ModelFeature feature) const;  // awaiting when none is recorded
    // Whether any feature is awaiting or unrecorded; a failed one does not count.
    bool hasAwaiting() const;
    void apply(const ModelEvent& event, ModelFeature feature);

    // Checks every feature on disk at once, each answer applied as it comes; returns when
    // all are in. A running download stays downloading, and a failed one that left nothing on
    // disk keeps its reason.
    void refresh();
    // One download per feature at a time: a second call while one runs returns at once.
    // Never throws; a failure becomes the feature's failed state.
    void download(ModelFeature feature);
    // Every feature awaiting when the walk starts, one after another; one that is
    // downloading by its turn is skipped, and a failure does not stop the walk.
    void downloadAll();
    // The same two on a thread of their own, for the interface's thread: they return at
    // once, the feature already downloading when one is claimed. finished runs when the
    // download ended, on its thread, or at once when the feature was downloading already.
    void startDownload(ModelFeature feature, std::function<void()> finished = {});
    void startDownloadAll();

    const ModelProvisioning& provisioning() const { return *provisioning_; }

private:
    struct Shared;
    // The download itself, once the feature has been claimed for it.
    static void run(const std::shared_ptr<Shared>& shared, const ModelProvisioning& provisioning, ModelFeature feature);
    static void runAll(const std::shared_ptr<Shared>& shared, const ModelProvisioning& provisioning);

    std::shared_ptr<const ModelProvisioning> provisioning_;
    // Progress reports hold this weakly, so those outliving the inventory are dropped.
    std::shared_ptr<Shared> shared_;
};

}  // namespace transcription
