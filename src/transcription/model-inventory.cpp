/*
 * Keeps a mutex-guarded map of download states in a Shared block and turns disk checks, downloads
 * and progress reports into events on it. A change edits the map under lock, releases it, then
 * calls notify, which compares a snapshot with the states last told and calls the callback if they
 * differ. A download is claimed first and then run, which ends it as finished or failed. Shared is
 * held by shared_ptr so that detached download threads can go on after the inventory is destroyed.
 */
#include "transcription/model-inventory.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace transcription {

struct ModelInventory::Shared {
    // Where both mutexes are held, notifyLock is taken first; the editing methods release lock
    // before calling notify, which keeps that order.
    mutable std::mutex lock;
    States states;
    // Serialises the callback and remembers what it was last told.
    std::mutex notifyLock;
    OnChange onChange;
    std::optional<States> told;

    // The caller must hold lock, since nothing is locked here and the mutex is not recursive.
    ModelState state(ModelFeature feature) const {
        auto found = states.find(feature);
        return found == states.end() ? ModelState::awaiting() : found->second;
    }

    void notify() {
        // The snapshot is taken with notifyLock already held, so a later call cannot deliver older
        // states. Changes close together may reach the callback as one. The callback runs under
        // notifyLock, so it must not change a state on the same thread, which would lock the mutex
        // twice.
        std::lock_guard notifying(notifyLock);
        States now;
        {
            std::lock_guard guard(lock);
            now = states;
        }
        if (told == now) return;
        told = now;
        if (onChange) onChange(now);
    }

    void apply(const ModelEvent& event, ModelFeature feature) {
        {
            std::lock_guard guard(lock);
            states[feature] = reduceModelState(state(feature), event);
        }
        notify();
    }

    // A check that finds nothing on disk: a failed download's reason stays, since the models
    // are as missing as when it failed and the user would lose why.
    void missing(ModelFeature feature) {
        {
            std::lock_guard guard(lock);
            if (state(feature).kind == ModelState::Kind::failed) return;
            states[feature] = reduceModelState(state(feature), ModelEvent::present(false));
        }
        notify();
    }

    // Moves the feature to downloading unless it already is; whether it was claimed.
    bool claim(ModelFeature feature) {
        {
            std::lock_guard guard(lock);
            // Test and change share one lock, so of two simultaneous callers only one gets true;
            // that one must go on to run, or the feature stays downloading.
            if (state(feature).kind == ModelState::Kind::downloading) return false;
            states[feature] = reduceModelState(state(feature), ModelEvent::startDownload());
        }
        notify();
        return true;
    }
};

ModelInventory::ModelInventory(std::shared_ptr<const ModelProvisioning> provisioning, const States& initial)
    : provisioning_(std::move(provisioning)), shared_(std::make_shared<Shared>()) {
    for (ModelFeature feature : allModelFeatures) {
        auto found = initial.find(feature);
        shared_->states[feature] = found == initial.end() ? ModelState::awaiting() : found->second;
    }
    // Seeds told, so a first event that leaves the states as they were does not reach the
    // callback.
    shared_->told = shared_->states;
}

ModelInventory::~ModelInventory() = default;

ModelInventory::States ModelInventory::states() const {
    std::lock_guard guard(shared_->lock);
    return shared_->states;
}

void ModelInventory::setStates(States states) {
    {
        std::lock_guard guard(shared_->lock);
        shared_->states = std::move(states);
    }
    shared_->notify();
}

void ModelInventory::setOnChange(OnChange onChange) {
    std::lock_guard notifying(shared_->notifyLock);
    shared_->onChange = std::move(onChange);
}

ModelState ModelInventory::state(ModelFeature feature) const {
    std::lock_guard guard(shared_->lock);
    return shared_->state(feature);
}

bool ModelInventory::hasAwaiting() const {
    std::lock_guard guard(shared_->lock);
    for (ModelFeature feature : allModelFeatures) {
        if (shared_->state(feature).kind == ModelState::Kind::awaiting) return true;
    }
    return false;
}

void ModelInventory::apply(const ModelEvent& event, ModelFeature feature) { shared_->apply(event, feature); }

void ModelInventory::refresh() {
    // The jthreads join when the vector is destroyed, so the method returns only after every check
    // and the captured this stays valid for them.
    std::vector<std::jthread> checks;
    checks.reserve(allModelFeatures.size());
    for (ModelFeature feature : allModelFeatures) {
        checks.emplace_back([this, feature] {
            if (!provisioning_->isDownloaded(feature)) return shared_->missing(feature);
            auto why = provisioning_->unrunnable(feature);
            shared_->apply(why ? ModelEvent::unrunnable(std::move(*why)) : ModelEvent::present(true), feature);
        });
    }
}

void ModelInventory::run(const std::shared_ptr<Shared>& shared, const ModelProvisioning& provisioning, ModelFeature feature) {
    const std::weak_ptr<Shared> weak = shared;
    try {
        // Files already complete are only checked again: fetching them anew would not
        // make a bundle that no backend runs runnable.
        if (!provisioning.isDownloaded(feature)) {
            provisioning.download(feature, [weak, feature](double fraction) {
                if (auto alive = weak.lock()) alive->apply(ModelEvent::progress(fraction), feature);
            });
        }
    } catch (const std::exception& error) {
        shared->apply(ModelEvent::failed(error.what()), feature);
        return;
    }
    // Reached both after a download and when the files were already complete; a reason here ends
    // the run as failed instead of finished.
    if (auto why = provisioning.unrunnable(feature)) return shared->apply(ModelEvent::failed(std::move(*why)), feature);
    shared->apply(ModelEvent::finished(), feature);
}

void ModelInventory::download(ModelFeature feature) {
    if (!shared_->claim(feature)) return;
    run(shared_, *provisioning_, feature);
}

void ModelInventory::downloadAll() { runAll(shared_, *provisioning_); }

// The threads hold what they use, so that they may outlive the inventory.
void ModelInventory::startDownload(ModelFeature feature, std::function<void()> finished) {
    if (!shared_->claim(feature)) {
        if (finished) finished();
        return;
    }
    std::thread([shared = shared_, provisioning = provisioning_, feature, finished = std::move(finished)] {
        run(shared, *provisioning, feature);
        if (finished) finished();
    }).detach();
}

void ModelInventory::startDownloadAll() {
    std::thread([shared = shared_, provisioning = provisioning_] { runAll(shared, *provisioning); }).detach();
}

void ModelInventory::runAll(const std::shared_ptr<Shared>& shared, const ModelProvisioning& provisioning) {
    std::vector<ModelFeature> missing;
    {
        // Only the list is built under the lock, because holding it through a download would block
        // that download's own progress reports. A feature may have changed by its turn, so claim
        // checks again.
        std::lock_guard guard(shared->lock);
        for (ModelFeature feature : allModelFeatures) {
            if (shared->state(feature).kind == ModelState::Kind::awaiting) missing.push_back(feature);
        }
    }
    for (ModelFeature feature : missing) {
        if (!shared->claim(feature)) continue;
        run(shared, provisioning, feature);
    }
}

}  // namespace transcription
