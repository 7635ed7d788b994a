/*
 * Carries a hand-off from a scope to the pasteboard. perform() reads the store root and the queue
 * on the calling thread, builds the payload on a detached thread and posts the result to the
 * queue, where deliver() applies the effects and the caller's callback receives the outcome. The
 * effects come from one process-wide environment, which is created on first use unless one was set
 * earlier. The guide address, mode lookup and app symbols are separate helpers that leave that
 * environment alone.
 */
#include "quillbay/ai/model/ask-ai.hpp"

#include <thread>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/text/percent-encoding.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/pasteboard.hpp"

#ifndef QUILLBAY_WEBSITE
// The path is appended with its own leading slash, so a value set by the build should not end in
// one.
#define QUILLBAY_WEBSITE "https://quillbay.app"
#endif

namespace quillbay::AskAI {
namespace {

namespace fs = std::filesystem;

// A function-local static is constructed on the first call, so the environment can be used
// whatever the order in which other statics are initialised.
std::optional<Environment>& current() {
    static std::optional<Environment> environment;
    return environment;
}

// What a payload that could not be read at all stands for: nothing there to hand over.
AINotReady unreadable(const AIScope& scope) {
    switch (scope.kind) {
        case AIScope::Kind::recording: return AINotReady::of(AINotReady::Reason::noteMissing);
        case AIScope::Kind::aiFolder: return AINotReady::of(AINotReady::Reason::aiFolderEmpty);
        // The library gets the missing transcript reason, so a failed read is not reported as an
        // empty library.
        case AIScope::Kind::library: break;
    }
    return AINotReady::of(AINotReady::Reason::noTranscript);
}

// On the main thread: the payload onto the pasteboard, the folder revealed for a prompt.
Outcome deliver(const tarnwick::AIPayload& payload, const AIMode& mode, bool revealing) {
    // The environment is looked up at delivery, so the pasteboard and reveal used are those in
    // force now, even if it was replaced after perform() began.
    Environment& effects = environment();
    if (auto* prompt = std::get_if<tarnwick::AIPayload::Prompt>(&payload.value)) {
        effects.pasteboard->setString(prompt->text);
        if (revealing) effects.reveal(prompt->folder);
        return Copied{mode, Copied::Prompt{prompt->folder}};
    }
    if (auto* words = std::get_if<tarnwick::AIPayload::Transcript>(&payload.value)) {
        effects.pasteboard->setString(words->text);
        return Copied{mode, Copied::Transcript{words->file}};
    }
    // Only a refusal is left in the variant at this point; the pasteboard keeps what it held.
    return NotReady{std::get<AINotReady>(payload.value), mode};
}

// An http or https address with a host and no fragment of its own.
bool isPageAddress(std::string_view address) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (!address.starts_with(scheme)) continue;
        const std::string_view rest = address.substr(scheme.size());
        return !rest.empty() && rest.front() != '/' && rest.find_first_of("# \t\n") == std::string_view::npos;
    }
    return false;
}

}  // namespace

platform::MainQueue& Environment::queue() const { return mainQueue ? *mainQueue : platform::MainQueue::shared(); }

std::shared_ptr<platform::Scheduler> Environment::clock() const {
    return scheduler ? scheduler : platform::Scheduler::shared();
}

Environment& environment() {
    if (!current()) current() = Environment::live();
    return *current();
}

// Assigns into the same stored object, so references already obtained from environment() see the
// new effects. There is no lock, so this must not overlap with use on another thread.
void setEnvironment(Environment environment) { current() = std::move(environment); }

void perform(const AIScope& scope, const AIMode& mode, bool revealing, std::function<void(Outcome)> done) {
    const fs::path root = environment().storeRoot();
    // Captured by reference below, so the queue has to outlive the detached thread.
    platform::MainQueue& queue = environment().queue();
    // The thread takes only values and hands back a value; the main thread stays free.
    std::thread([scope, mode, root, revealing, done = std::move(done), &queue]() mutable {
        tarnwick::AIPayload payload;
        // An exception leaving a thread's function would terminate the process, so a failed read
        // becomes a refusal that suits the scope.
        try {
            payload = tarnwick::aiPayload(scope, mode, tarnwick::Store(root));
        } catch (const std::exception&) {
            payload = {unreadable(scope)};
        }
        queue.post([payload = std::move(payload), mode = std::move(mode), revealing, done = std::move(done)] {
            Outcome outcome = deliver(payload, mode, revealing);
            // Called after the effects, so the callback can report a copy that has already
            // happened.
            if (done) done(std::move(outcome));
        });
    }).detach();
}

std::string guideURL(const std::optional<AIMode>& mode) {
    const std::string page = std::string(QUILLBAY_WEBSITE) + "/ai-tools/";
    // An address that fails the check is replaced by a bare file address, and the anchor is
    // dropped with it.
    if (!isPageAddress(page)) return "file:///";
    if (!mode || mode->guideAnchor.empty()) return page;
    // What a fragment may hold unescaped: unreserved, sub-delimiters, ":", "@", "/" and "?".
    return page + "#" + platform::percentEncoded(mode->guideAnchor, "-._~!$&'()*+,;=:@/?");
}

// The result refers into the catalogue instead of copying from it, so the catalogue must outlive
// it; a temporary must not be passed.
std::optional<Lookup> lookup(std::string_view modeID, const std::vector<AIApp>& catalogue) {
    for (const AIApp& app : catalogue) {
        for (const AIMode& mode : app.modes) {
            if (mode.id == modeID) return Lookup{app, mode};
        }
    }
    return std::nullopt;
}

std::string symbol(std::string_view appID) {
    if (appID == "claude") return "sparkle";
    if (appID == "chatgpt") return "bubble.left.and.bubble.right.fill";
    if (appID == "cursor") return "cursorarrow.rays";
    if (appID == "other") return "ellipsis";
    return "app.fill";
}

}  // namespace quillbay::AskAI
