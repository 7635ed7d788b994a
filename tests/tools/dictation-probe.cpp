// Dictation's insertion with everything live, as the application runs it: a Qt program on
// the display in $DISPLAY whose clipboard the other applications paste from. It answers
// commands on standard input, one a line, each with one line on standard output:
//   focus                      what is known of the focus: "unreadable", "field" or "field <subrole>"
//   insert TEXT                types TEXT; answers "pasted", "passwordField" or "empty"
//   insert-copying COPY TEXT   the same, and right after the paste key another program
//                              copies COPY to the clipboard (xclip)
//   insert-after-selecting PICK TEXT
//                              another program selects PICK (xclip, the primary selection)
//                              just before, while the probe serves no events, then TEXT is
//                              typed as by insert
//   dictate SENTENCE           starts dictation as the application does, with the live
//                              microphone and input, but a recogniser that hears the
//                              sentence's next word in every 0.2 s of sound; answers
//                              "watching" once the double tap is watched for
//   window-class               the WM_CLASS names of the window the keys reach, a blank between
//   pill                       what the pill shows now ("hidden", "listening WORDS", ...)
//   pill-show                  shows the pill as dictation gets ready; answers its opacity at
//                              once: "opacity 0" as it fades in, "opacity 1" shown at once
//   pill-hide                  hides it; answers where its window is at once, as pill-window
//                              does: "off screen" when it goes at once, "on screen ..." as it fades
//   glow                       makes the notch panel and its glow as the application does;
//                              answers "made", or "none" where nothing would blend the glow
//   pill-window                where its window is: "on screen X Y W H" (" key" when it has
//                              the keyboard) or "off screen"
//   dictation-wait SECONDS     serves events until a dictation has run and ended; answers
//                              "ended: " or "timeout: " and every pill state, " | " between
//   threads                    how many threads the process runs now
//   diagnostics                the hot keys of a diagnostics snapshot over the live facts, as JSON
//   hotkey-center              makes the shared hot-key center; answers "made"
//   quit
// It prints "ready" once it listens to the accessibility bus (at once with
// --without-accessibility, for a desktop that has none).

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/concurrency/main-queue.hpp"
#include "platform/host/x11-display.hpp"
#include "platform/input/keyboard.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/dictation/model/dictation-controller.hpp"
#include "quillbay/dictation/view/dictation-pill.hpp"
#include "platform/ui/panel-window.hpp"
#include "quillbay/dictation/model/text-inserter.hpp"
#include "quillbay/panel/view/dudid-glow.hpp"
#include "quillbay/panel/view/dudid-panel.hpp"
#include "quillbay/shell/diagnostics.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"
#include "support/support.hpp"
// After every other header (Xlib's macros).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using quillbay::dictation::DictationController;
using quillbay::dictation::PillState;
using quillbay::dictation::TextInserter;

namespace {

// Hears the words of a sentence, the next one in every second block of sound.
class SentenceRecogniser final : public quillbay::dictation::DictationRecogniser {
public:
    explicit SentenceRecogniser(std::vector<std::string> words) : words_(std::move(words)) {}
    bool prepare() override { return true; }
    void ingest(std::span<const float> samples) override {
        double sum = 0;
        for (float sample : samples) sum += double(sample) * sample;
        std::lock_guard guard(lock_);
        fed_.insert(fed_.end(), samples.begin(), samples.end());
        if (std::sqrt(sum / double(samples.size())) < 0.02) return;
        if (++loud_ % 2 != 0 || revealed_ == words_.size()) return;
        if (!running_.empty()) running_ += ' ';
        running_ += words_[revealed_++];
        lastEnd_ = double(fed_.size()) / 16000;
    }
    pipeline::DictationTranscriber::Finished finish() override { return {runningText(), {}}; }
    std::string runningText() const override {
        std::lock_guard guard(lock_);
        return running_;
    }
    std::optional<double> lastWordEnd() const override {
        std::lock_guard guard(lock_);
        return lastEnd_;
    }
    std::vector<float> samples() const override {
        std::lock_guard guard(lock_);
        return fed_;
    }

private:
    const std::vector<std::string> words_;
    mutable std::mutex lock_;
    std::vector<float> fed_;
    std::size_t loud_ = 0, revealed_ = 0;
    std::string running_;
    std::optional<double> lastEnd_;
};

class NoVoiceDetector final : public quillbay::dictation::DictationVoiceDetector {
public:
    bool prepare() override { return false; }
    std::vector<pipeline::DictationVoiceActivity::Decision> ingest(std::span<const float>) override { return {}; }
};

std::string describe(const PillState& state) {
    switch (state.kind) {
    case PillState::Kind::listening: return "listening " + state.text;
    case PillState::Kind::message: return state.text;
    case PillState::Kind::gettingReady: return "getting ready";
    case PillState::Kind::typing: return "typing";
    }
    return "?";
}

// The application's pill on the display, with a log of what it was asked to show.
class LoggingPill final : public quillbay::dictation::PillSurface {
public:
    void show(const PillState& state, const ::dictation::Anchor& anchor) override {
        log.push_back(describe(state));
        shown.show(state, anchor);
    }
    void hide() override {
        log.push_back("hidden");
        shown.hide();
    }
    std::vector<std::string> log;
    quillbay::dictation::DictationPill shown;
};

std::vector<std::string> wordsOf(const std::string& sentence) {
    std::vector<std::string> words;
    std::istringstream in(sentence);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The live keyboard, with another program copying to the clipboard right after the chord.
class CopyingKeyboard final : public platform::input::Keyboard {
public:
    explicit CopyingKeyboard(std::shared_ptr<platform::input::Keyboard> live) : live_(std::move(live)) {}
    std::map<std::uint32_t, std::string> controlLayout() override { return live_->controlLayout(); }
    void postChord(std::uint32_t keycode, Chord chord) override {
        live_->postChord(keycode, chord);
        // xclip stays behind to serve what it copied: it must not keep our pipes open.
        if (copy) testsupport::runCommand({"sh", "-c", "xclip -selection clipboard -i >/dev/null 2>&1"}, *copy);
        copy.reset();
    }
    std::uint32_t keyCodeOf(std::uint32_t keysym) override { return live_->keyCodeOf(keysym); }
    std::vector<std::string> focusedWindowClass() override { return live_->focusedWindowClass(); }
    bool grabbedElsewhere() override { return live_->grabbedElsewhere(); }
    bool available() override { return live_->available(); }

    std::optional<std::string> copy;

private:
    std::shared_ptr<platform::input::Keyboard> live_;
};

const char* nameOf(TextInserter::Result result) {
    switch (result) {
    case TextInserter::Result::pasted:
        return "pasted";
    case TextInserter::Result::passwordField:
        return "passwordField";
    case TextInserter::Result::empty:
        return "empty";
    }
    return "?";
}

// The application keeps answering for its clipboard while it waits for a command.
void serveEvents(platform::MainQueue& queue) {
    platform::ui::processEvents(10);
    queue.runPending();
}

// The next line of standard input, serving events meanwhile; none at its end.
std::optional<std::string> nextLine(platform::MainQueue& queue) {
    static std::string pending;
    for (;;) {
        if (auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 0) > 0) {
            char buffer[256];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) return std::nullopt;
            pending.append(buffer, std::size_t(count));
            continue;
        }
        serveEvents(queue);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool withoutAccessibility = argc > 1 && std::string(argv[1]) == "--without-accessibility";
    // As the application does: dictation talks to the X server from threads of its own.
    platform::x11PrepareThreads();
    platform::ui::ensureApplication();
    auto& queue = platform::MainQueue::shared();
    auto effects = TextInserter::Effects::live();
    auto keyboard = std::make_shared<CopyingKeyboard>(effects.keyboard);
    effects.keyboard = keyboard;
    TextInserter inserter(effects);
    // Joining the bus may start its launcher and registry, and a query made meanwhile goes
    // unanswered: a slow machine needs more than the first one.
    const auto busDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!withoutAccessibility && !effects.locator.accessibility->reachable()) {
        if (std::chrono::steady_clock::now() > busDeadline) {
            std::cerr << "the accessibility bus does not answer\n";
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto pill = std::make_shared<LoggingPill>();
    std::unique_ptr<DictationController> dictation;
    bool ran = false;
    std::cout << "ready" << std::endl;
    while (auto next = nextLine(queue)) {
        std::string line = *next;
        if (line == "quit") break;
        if (line == "focus") {
            const auto focus = quillbay::dictation::CaretLocator::focus(effects.locator);
            if (focus.kind == dictation::PasswordFieldPolicy::Focus::Kind::unreadable)
                std::cout << "unreadable" << std::endl;
            else
                std::cout << "field" << (focus.subrole ? " " + *focus.subrole : "") << std::endl;
            continue;
        }
        if (line.rfind("dictate ", 0) == 0) {
            auto live = DictationController::Effects::live(nullptr);
            live.pill = pill;
            live.makeRecogniser = [words = wordsOf(line.substr(8))] { return std::make_shared<SentenceRecogniser>(words); };
            live.makeVoiceDetector = [] { return std::make_shared<NoVoiceDetector>(); };
            dictation = std::make_unique<DictationController>(live);
            dictation->onActiveChange = [&](bool active) { ran = ran || active; };
            dictation->start();
            while (!dictation->monitor().watching()) serveEvents(queue);
            std::cout << "watching" << std::endl;
            continue;
        }
        if (line == "pill-show") {
            pill->show(PillState::gettingReady(), {::dictation::Anchor::Kind::caret, {200, 300, 2, 18}});
            std::cout << "opacity " << pill->shown.opacity() << std::endl;
            continue;
        }
        if (line == "pill-hide") {
            pill->hide();
            line = "pill-window";
        }
        if (line == "glow") {
            const auto panel = quillbay::DudidPanel::window(platform::ui::ColorFill(platform::ui::Color::black()));
            const auto glow = quillbay::DudidWindowControllerEffects::live().makeGlow(true, *panel);
            std::cout << (glow ? "made" : "none") << std::endl;
            continue;
        }
        if (line == "threads") {
            std::size_t count = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
            std::cout << count << std::endl;
            continue;
        }
        if (line == "diagnostics") {
            const auto snapshot = quillbay::shell::Diagnostics::snapshot(nullptr, nullptr, quillbay::shell::DiagnosticsFacts::live());
            std::cout << snapshot.at("hotkeys").dump() << std::endl;
            continue;
        }
        if (line == "hotkey-center") {
            quillbay::dictation::HotkeyCenter::shared();
            std::cout << "made" << std::endl;
            continue;
        }
        if (line == "pill-window") {
            const auto frame = pill->shown.frame();
            if (!pill->shown.isOnScreen()) std::cout << "off screen" << std::endl;
            else
                std::cout << "on screen " << frame.x << ' ' << frame.y << ' ' << frame.width << ' ' << frame.height
                          << (pill->shown.window().isKey() ? " key" : "") << std::endl;
            continue;
        }
        if (line == "window-class") {
            std::string names;
            for (const auto& name : keyboard->focusedWindowClass()) names += (names.empty() ? "" : " ") + name;
            std::cout << names << std::endl;
            continue;
        }
        if (line == "pill") {
            std::cout << (pill->log.empty() ? "hidden" : pill->log.back()) << std::endl;
            continue;
        }
        if (line.rfind("dictation-wait ", 0) == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(line.substr(15)));
            while (!(ran && dictation && !dictation->running()) && std::chrono::steady_clock::now() < deadline)
                serveEvents(queue);
            std::string states = ran && !dictation->running() ? "ended: " : "timeout: ";
            for (std::size_t i = 0; i < pill->log.size(); ++i) states += (i ? " | " : "") + pill->log[i];
            std::cout << states << std::endl;
            continue;
        }
        std::string text;
        if (line.rfind("insert-copying ", 0) == 0) {
            const auto rest = line.substr(15);
            const auto space = rest.find(' ');
            keyboard->copy = rest.substr(0, space);
            text = space == std::string::npos ? "" : rest.substr(space + 1);
        } else if (line.rfind("insert-after-selecting ", 0) == 0) {
            const auto rest = line.substr(23);
            const auto space = rest.find(' ');
            const std::string pick = rest.substr(0, space);
            text = space == std::string::npos ? "" : rest.substr(space + 1);
            // Asked on a connection of its own, the server names the owner without asking the
            // owner, which may be this program (it put a selection back before).
            Display* own = XOpenDisplay(nullptr);
            const Window before = own ? XGetSelectionOwner(own, XA_PRIMARY) : 0;
            testsupport::runCommand({"sh", "-c", "xclip -selection primary -i >/dev/null 2>&1"}, pick);
            // The selection is the pick's before Qt has heard of it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (own && XGetSelectionOwner(own, XA_PRIMARY) == before && std::chrono::steady_clock::now() < deadline) {
            }
            if (own) XCloseDisplay(own);
        } else if (line.rfind("insert ", 0) == 0) {
            text = line.substr(7);
        } else {
            std::cout << "unknown command" << std::endl;
            continue;
        }
        std::optional<TextInserter::Result> result;
        inserter.insert(text, [&](TextInserter::Result r) { result = r; });
        // The clipboard answers the other application's paste from Qt's event loop.
        while (!result) serveEvents(queue);
        // Changes other clients made are counted once Qt has heard of them.
        platform::ui::processEvents(50);
        std::cout << nameOf(*result) << std::endl;
    }
    return 0;
}
