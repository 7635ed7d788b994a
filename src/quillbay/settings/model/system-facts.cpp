#include "quillbay/settings/model/system-facts.hpp"

#include "platform/capture/sound-server.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/application.hpp"
#include "quillbay/program/input-trust.hpp"
#include "quillbay/program/login-item.hpp"

namespace quillbay {

SystemFacts::Effects SystemFacts::Effects::live() {
    Effects live;
    live.read = SystemFacts::read;
    live.queue = &platform::MainQueue::shared();
    live.observeActivation = [](std::function<void()> observer) {
        // The observation lasts as long as the process, as the one instance does.
        static std::vector<platform::ui::ApplicationObservation> kept;
        kept.push_back(platform::ui::observeApplication(platform::ui::ApplicationSignal::becameActive, std::move(observer)));
    };
    live.noteScreenRecording = Permissions::setLastKnownScreenRecording;
    return live;
}

SystemFacts& SystemFacts::shared() {
    static SystemFacts* facts = new SystemFacts(Effects::live());  // kept for the process's life
    return *facts;
}

SystemFacts::Reading SystemFacts::read() {
    Reading reading;
    reading.loginItem = program::LoginItem::status(program::LoginItem::Place::live()) == program::LoginItem::Status::enabled;
    if (auto server = platform::SoundServer::shared()) reading.microphone = Permissions::microphoneAccess(*server);
    // Nothing on Linux stands between an application and the screen; typing into other
    // windows takes what dictation's paste takes.
    reading.screenRecording = true;
    reading.accessibility = program::Trust::live();
    return reading;
}

SystemFacts::SystemFacts(Effects effects) : effects_(std::move(effects)), self_(std::make_shared<SystemFacts*>(this)) {
    if (effects_.observeActivation) {
        effects_.observeActivation([weak = std::weak_ptr<SystemFacts*>(self_)] {
            if (auto self = weak.lock()) (*self)->refresh();
        });
    }
    refresh();
}

SystemFacts::~SystemFacts() {
    self_.reset();
    if (reader_.joinable()) reader_.join();
}

void SystemFacts::refresh() {
    if (reading_) {
        readAgain_ = true;
        return;
    }
    startRead();
}

void SystemFacts::startRead() {
    reading_ = true;
    // The last read has handed its reading over by now; its thread is ending.
    if (reader_.joinable()) reader_.join();
    reader_ = std::jthread([read = effects_.read, queue = effects_.queue, weak = std::weak_ptr<SystemFacts*>(self_)] {
        const Reading reading = read();
        queue->post([weak, reading] {
            if (auto self = weak.lock()) (*self)->land(reading);
        });
    });
}

void SystemFacts::land(const Reading& reading) {
    // Each field tells its observers only when it changed.
    const bool changed = loginItemEnabled_ != reading.loginItem || microphone_ != reading.microphone ||
                         screenRecordingGranted_ != reading.screenRecording || accessibilityGranted_ != reading.accessibility;
    loginItemEnabled_ = reading.loginItem;
    microphone_ = reading.microphone;
    screenRecordingGranted_ = reading.screenRecording;
    accessibilityGranted_ = reading.accessibility;
    if (changed) notifyChanged();
    if (effects_.noteScreenRecording) effects_.noteScreenRecording(reading.screenRecording);
    reading_ = false;
    if (readAgain_) {
        readAgain_ = false;
        startRead();
    }
}

}  // namespace quillbay
