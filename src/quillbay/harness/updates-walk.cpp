/*
 * Opens the posed Updates states in real windows, compares what the accessibility tree and the
 * keyboard give with what UpdatesReport resolves for the same facts, and prints the results. run
 * prepares the window system, turns the tree on, then runs the sections between two readings of
 * the preferences. open builds a window whose view records its actions in a shared list; measure
 * reads such a window for reachability, while keyboard and tabOrder send it keys and look at the
 * list. Each section returns its passed and total counts, which decide the exit code.
 */
#include "quillbay/harness/updates-walk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "platform/ui/window.hpp"
#include "quillbay/design/wcag-contrast.hpp"
#include "quillbay/harness/walk-fixtures.hpp"
#include "quillbay/shell/command-line.hpp"
#include "quillbay/updates/view/updates-view.hpp"

namespace quillbay::harness::UpdatesWalk {

using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Window;
using updates::UpdatesReport;
namespace Walk = OnboardingWalk;

namespace {

// The content size open gives its windows. The spare height measured for a state depends on the
// height here, so changing it shifts those results.
constexpr double windowWidth = 560;
constexpr double windowHeight = 624;
// Around the scrolled content: its padding above and below.
constexpr double contentPadding = 32;
// Half a point below the 16 the failure message names: a gap of 15.5 passes, 15.4 fails.
constexpr double footerMinimum = 15.5;
// Overflow has to exceed this to be reported, so exactly half a point still passes.
constexpr double overflowTolerance = 0.5;
// Width of the state name in the reachability lines. With the six characters of "PASS  " or "FAIL
// " before it, the text starts at column 6 + 46 = 52, the indent reachability uses for further
// problems; change both together.
constexpr std::size_t nameColumn = 46;
constexpr std::size_t keyStateColumn = 40;
constexpr std::size_t keyColumn = 8;
// The lowest contrast a focus ring may have; exactly 3 passes. The printed value has one decimal,
// so 2.96 reads as 3.0 and still fails.
constexpr double ringMinimum = 3;

// Labels are compared with their no-break spaces as plain ones.
std::string plain(std::string text) {
    // A no-break space is two bytes in UTF-8, hence the 2. The search resumes where the
    // replacement went in, so several in a row are all replaced.
    for (std::size_t at = text.find("\u00a0"); at != std::string::npos; at = text.find("\u00a0", at)) text.replace(at, 2, " ");
    return text;
}


// With quote set, the items a and b come out as ["a", "b"], without it as [a, b]; an empty list
// gives [].
std::string bracketed(const std::vector<std::string>& items, bool quote) {
    std::vector<std::string> shown;
    for (const auto& item : items) shown.push_back(quote ? "\"" + item + "\"" : item);
    return "[" + fmt::format("{}", fmt::join(shown, ", ")) + "]";
}

// Expectations are resolved from the posed facts instead of being written out per state, so a new
// state in updatesShots() needs no table of labels here.
UpdatesReport reportOf(const UpdatesShot& shot) {
    return UpdatesReport::resolve(shot.facts.status, shot.facts.install, shot.facts.offeredVersion, shot.facts.notes);
}

std::vector<std::string> inlineLabels(const UpdatesReport& report) {
    std::vector<std::string> labels;
    for (const Action action : report.updateInline) labels.push_back(UpdatesReport::label(action));
    return labels;
}

void close(StateWindow& opened) { Walk::closeWindow(opened.window); }

// Serves as the sign that the window's accessibility tree has been built; the sections poll it
// before reading any element.
bool hasChildren(const AXElement& root) { return !root.children().empty(); }

// The state's shots the keyboard section presses keys in.
std::vector<UpdatesShot> keyboardStates() {
    // Keeps the order of updatesShots(), whatever the order of the names in the condition. A name
    // that no longer matches simply yields fewer states.
    std::vector<UpdatesShot> states;
    for (const UpdatesShot& shot : updatesShots())
        if (shot.name == "updates-03-up-to-date" || shot.name == "updates-04-available" || shot.name == "updates-08-disabled")
            states.push_back(shot);
    return states;
}

std::string actionList(const std::vector<Action>& actions) {
    std::vector<std::string> names;
    for (const Action action : actions) names.push_back(name(action));
    return bracketed(names, false);
}

}  // namespace

// Gives "?" for a value outside the listed cases. The text is for printed lines; the labels on the
// buttons come from UpdatesReport::label.
std::string name(Action action) {
    switch (action) {
    case Action::install: return "install";
    case Action::retryCheck: return "retryCheck";
    case Action::retryInstall: return "retryInstall";
    case Action::checkNow: return "checkNow";
    case Action::checkOnce: return "checkOnce";
    case Action::turnOn: return "turnOn";
    case Action::showInFinder: return "showInFinder";
    case Action::relaunchNow: return "relaunchNow";
    case Action::retryQuit: return "retryQuit";
    case Action::done: return "done";
    }
    return "?";
}

StateWindow open(const UpdatesShot& shot, bool activating) {
    // Held by both the view's callback and the returned StateWindow, so the list outlives this
    // function and a late action still has somewhere to go.
    auto actions = std::make_shared<std::vector<Action>>();
    UpdatesView view;
    view.facts = shot.facts;
    view.onAction = [actions](Action action) { actions->push_back(action); };
    auto window = std::make_unique<Window>(platform::ui::View(view).environment(platform::ui::StandardEnvironment::reduceMotion, shot.reduceMotion),
                                           platform::ui::Size{windowWidth, windowHeight}, "");
    // A fixed size keeps the measurements comparable from one state to the next.
    window->setFixedSize();
    window->centre();
    window->show(activating);
    // Taken before the window pointer moves into the result. Moving the unique_ptr does not move
    // the window itself, so the reference used here stays good.
    AXElement host = AXElement::hostOf(*window);
    return {std::move(window), std::move(host), std::move(actions)};
}

// Uses the window's content rectangle in screen coordinates, which is what the element frames are
// compared with. The overload below works from any rectangle and needs no Window.
Measurement measure(const AXElement& root, const Window& window, const UpdatesShot& shot) {
    return measure(root, window.screenFrame(), shot);
}

Measurement measure(const AXElement& root, const Rect& content, const UpdatesShot& shot) {
    const UpdatesReport report = reportOf(shot);
    const auto listed = root.flattened(content);
    // The first scroll area in the flattened order is the band. It is found in a pass of its own
    // because the next loop needs it to tell scrolled content from the footer.
    std::optional<Rect> band;
    for (const auto& [element, clip] : listed)
        if (element.role() == "AXScrollArea") {
            band = element.frame();
            break;
        }

    Measurement measurement;
    std::set<std::string> seen;
    std::optional<double> top, bottom;  // the content's extent inside the band
    for (const auto& [element, clip] : listed) {
        const std::optional<Rect> frame = element.frame();
        const std::string role = element.role();
        // Judged by the element's centre, so one that sticks out of the band a little still counts
        // as inside. Without a band or a frame this is false.
        const bool inside = band && frame && band->contains({frame->midX(), frame->midY()});
        // Groups within a point of the band's height, or taller, are passed over: one that merely
        // fills the band would make the content look as tall as the band itself.
        if (role == "AXGroup" && inside && frame->height < band->height - 1) {
            top = std::min(top.value_or(frame->minY()), frame->minY());
            bottom = std::max(bottom.value_or(frame->maxY()), frame->maxY());
        }
        const bool interactive = AXElement::interactiveRoles().count(role) > 0;
        if (!interactive && !AXElement::contentRoles().count(role)) continue;
        const std::string label = plain(element.label());
        // An element without a usable frame is neither counted nor added to seen. If it is an
        // expected control, it is therefore reported a second time below as missing.
        if (!frame || frame->isEmpty()) {
            measurement.problems.push_back(inQuotes(label) + " (" + role + ") has no frame");
            continue;
        }
        if (interactive) {
            ++measurement.controls;
            // A set, so two controls with the same label count once here but twice in controls.
            seen.insert(label);
        }
        if (const Overflow overflow = AXElement::overflow(frame, clip); overflow.points > overflowTolerance)
            measurement.problems.push_back(inQuotes(label) + " (" + role + ") " + Walk::format(overflow.points) + "pt " + overflow.edge);
        // Screen points grow downwards: the gap is from the control's bottom down to the window's.
        if (interactive && !inside) measurement.footerGap = std::min(measurement.footerGap, content.maxY() - frame->maxY());
    }
    if (band && top) {
        // For a band 500 high with groups from 100 to 400, this gives 500 - 300 - 32 = 168 to
        // spare. If the groups spanned 480 it would give -12, reported as 12pt too tall.
        measurement.spare = band->height - (*bottom - *top) - contentPadding;
        if (measurement.spare < 0)
            measurement.problems.push_back("content is " + Walk::format(-measurement.spare) + "pt taller than the window holds, so it scrolls");
    } else {
        measurement.problems.push_back("no scroll band found to measure the content against");
        // Infinity keeps an unmeasured state from displacing a measured one as the tightest in
        // reachability.
        measurement.spare = std::numeric_limits<double>::infinity();
    }
    if (measurement.footerGap < footerMinimum)
        measurement.problems.push_back("the footer sits " + Walk::format(measurement.footerGap) + "pt above the bottom edge, not 16");

    // The order here has no effect, since the labels are looked up in a set; tabOrder builds its
    // own list in focus order.
    std::vector<std::string> expected = {UpdatesReport::label(report.primary)};
    if (report.showsClose()) expected.push_back("Close");
    for (const std::string& label : inlineLabels(report)) expected.push_back(label);
    for (const std::string& label : expected)
        if (!seen.count(plain(label))) measurement.problems.push_back(inQuotes(label) + " is not in the accessibility tree");
    std::set<std::string> wanted;
    for (const std::string& label : expected) wanted.insert(plain(label));
    // Missing labels are already reported above, so comparing the sizes is enough to catch extra
    // ones: when nothing is missing and the sizes agree, the two sets are equal.
    if (seen.size() != wanted.size())
        measurement.problems.push_back("controls are " + bracketed({seen.begin(), seen.end()}, true) + ", expected " +
                                       bracketed({wanted.begin(), wanted.end()}, true));

    // Read again without the window's bounds, so headings and images count even where the content
    // rectangle would leave them out.
    const auto whole = root.flattened(AXElement::unbounded);
    std::vector<std::string> headings, images;
    for (const auto& [element, clip] : whole) {
        const std::string role = element.role();
        if (role == "AXHeading") headings.push_back(plain(element.label()));
        if (role == "AXImage") images.push_back(inQuotes(plain(element.label())) + " (" + role + ")");
    }
    const std::vector<std::string> expectedHeadings = {"Quillbay", plain(report.update.title())};
    // Compared as lists, so a repeated heading or a swapped order fails as well as a missing one.
    if (headings != expectedHeadings)
        measurement.problems.push_back("headings are " + bracketed(headings, true) + ", expected " + bracketed(expectedHeadings, true));
    if (!images.empty()) measurement.problems.push_back("an image is exposed to accessibility: " + bracketed(images, false));
    return measurement;
}

// The total is the number of posed states, so a state whose tree never appears counts as failed
// although it is never measured.
SectionResult reachability(const std::optional<std::filesystem::path>& out) {
    const std::vector<UpdatesShot> shots = updatesShots();
    Walk::say(fmt::format("== Reachability and semantics: {} states, measured in the live window ==", shots.size()));
    int passed = 0;
    bool first = true;
    std::optional<std::pair<std::string, double>> tightest;
    for (const UpdatesShot& shot : shots) {
        // Opened without activation, since this section sends no keys.
        StateWindow opened = open(shot, false);
        const AXElement root = opened.host;
        const bool appeared = Walk::pumpUntil([&] { return hasChildren(root); }, 3.0);
        Walk::pump(0.05);
        opened.window->host().update();
        // The window size is the same for all states, so one line about it is enough.
        if (first) {
            const Rect frame = opened.window->outerFrame(), content = opened.window->screenFrame();
            Walk::say(fmt::format("window {}×{}, titlebar {}pt, visible content area {}×{}", int(frame.width), int(frame.height),
                                  int(frame.height - content.height), int(content.width), int(content.height)));
            first = false;
        }
        const std::string padded = pad(shot.name, nameColumn);
        if (!appeared) {
            Walk::say("FAIL  " + padded + "accessibility tree unavailable");
            close(opened);
            continue;
        }
        const Measurement measurement = measure(root, *opened.window, shot);
        // Taken before the verdict, so failing states get their picture too.
        if (out) {
            try {
                if (const auto picture = Walk::bitmap(*opened.window)) picture->savePng(*out / (shot.name + ".png"));
            } catch (const std::exception&) {
                // A snapshot is a by-product: the walk goes on without it.
            }
        }
        // Strictly smaller, so on a tie the earlier state keeps the place. Failing states take
        // part, and a negative spare can win.
        if (!tightest || measurement.spare < tightest->second) tightest = {shot.name, measurement.spare};
        if (!measurement.problems.empty()) {
            Walk::say("FAIL  " + padded + measurement.problems.front());
            for (std::size_t i = 1; i < measurement.problems.size(); ++i) Walk::say(std::string(52, ' ') + measurement.problems[i]);
        } else {
            ++passed;
            Walk::say(fmt::format("PASS  {}{} controls; footer {}pt above the bottom edge; {}pt of the scroll band unused", padded,
                                  measurement.controls, Walk::format(measurement.footerGap), Walk::format(measurement.spare)));
        }
        close(opened);
    }
    if (tightest) Walk::say(fmt::format("tightest state: {}, {}pt to spare", tightest->first, Walk::format(tightest->second)));
    Walk::say(fmt::format("reachability: {}/{} states pass", passed, shots.size()));
    return {"reachability", passed, static_cast<int>(shots.size())};
}

bool tabOrder(const UpdatesShot& shot) {
    // Focus is expected on the inline actions first, then the footer's primary action, then Close
    // when the report shows it.
    const UpdatesReport report = reportOf(shot);
    std::vector<std::string> expected = inlineLabels(report);
    expected.push_back(UpdatesReport::label(report.primary));
    if (report.showsClose()) expected.push_back("Close");

    StateWindow opened = open(shot, true);
    Window& window = *opened.window;
    // Keys need a key window and focus needs a built tree, so both are awaited. Running out of
    // time does not end the check; it goes on and the comparisons below decide.
    Walk::pumpUntil([&] { return hasChildren(opened.host) && window.isKey(); }, 3.0);
    Walk::pump(0.1);
    // The picture without a ring that later ones are compared with, so it has to be taken before
    // the first Tab.
    const auto reference = Walk::bitmap(window);

    std::vector<std::string> recorded, rings;
    bool weak = false;
    for (std::size_t press = 0; press < expected.size(); ++press) {
        Walk::key("\t", Walk::KeyCode::tab, window);
        Walk::pump(0.12);
        const auto control = AXElement::focusedControl();
        recorded.push_back(control ? plain(control->label()) : "(nothing)");
        // Without a focused control there is no ring to measure. The "(nothing)" just recorded
        // already makes the order check fail.
        if (!control) continue;
        const auto now = Walk::bitmap(window);
        const auto frame = control->frame();
        if (!now || !reference || !frame) {
            // A ring that could not be measured counts as weak, so it cannot pass unnoticed.
            rings.push_back("?");
            weak = true;
            continue;
        }
        const double contrast = Walk::ringContrast(*now, *reference, *frame, window);
        rings.push_back(fmt::format("{:.1f}", contrast));
        weak = weak || contrast < ringMinimum;
    }
    // One Tab more than there are controls, which should bring focus back to the first. The Space
    // below relies on that.
    Walk::key("\t", Walk::KeyCode::tab, window);
    Walk::pump(0.12);
    const auto wrapped = AXElement::focusedControl();
    const std::optional<std::string> wrapTarget = wrapped ? std::optional(plain(wrapped->label())) : std::nullopt;

    Walk::key(" ", Walk::KeyCode::space, window);
    // The action of the first control in the expected order, matching the wrap: the first inline
    // action, or the primary one when there are none.
    const Action press = report.updateInline.empty() ? report.primary : report.updateInline.front();
    const bool pressed = Walk::pumpUntil([&] {
        return std::find(opened.actions->begin(), opened.actions->end(), press) != opened.actions->end();
    }, 1.0);

    std::vector<std::string> problems;
    std::vector<std::string> wantedOrder;
    for (const std::string& label : expected) wantedOrder.push_back(plain(label));
    // Lengths match by construction, one entry per press, so a difference means a wrong or absent
    // control at some position.
    if (recorded != wantedOrder)
        problems.push_back(fmt::format("focus went {}, expected {}", fmt::join(recorded, " → "), fmt::join(wantedOrder, " → ")));
    if (weak) problems.push_back(fmt::format("a focus ring measured under 3:1 ({})", fmt::join(rings, ", ")));
    if (!wantedOrder.empty() && wrapTarget != wantedOrder.front()) problems.push_back("Tab did not wrap to " + inQuotes(wantedOrder.front()));
    if (!pressed) problems.push_back("Space on " + (wrapTarget ? inQuotes(*wrapTarget) : std::string("nothing")) + " did not press " + name(press));

    const std::string prefix = pad(shot.name, keyStateColumn) + pad("Tab", keyColumn);
    if (!problems.empty()) Walk::say("FAIL  " + prefix + fmt::format("{}", fmt::join(problems, "; ")));
    else
        Walk::say("PASS  " + prefix + fmt::format("{}; rings {}:1; Space {}", fmt::join(recorded, " → "), fmt::join(rings, ", "), name(press)));
    close(opened);
    return problems.empty();
}

SectionResult keyboard() {
    Walk::say("");
    Walk::say("== Keyboard: Return presses the footer's action; Escape and Ctrl-W close; Tab, ring, Space ==");
    // The walk-through's and this window's controls take Tab and Space themselves.
    Walk::say("The desktop's keyboard navigation plays no part here");
    // With the three states found, the total is 3 × (3 keys + 1 Tab check) = 12.
    const std::vector<UpdatesShot> states = keyboardStates();
    if (states.empty()) return {"keyboard", 0, 0};

    struct KeyRow {
        const char* name;
        std::uint16_t code;
        const char* characters;
        bool control;
    };
    const KeyRow rows[] = {{"Return", Walk::KeyCode::returnKey, "\r", false},
                           {"Escape", Walk::KeyCode::escape, "\x1b", false},
                           {"Ctrl-W", Walk::KeyCode::w, "w", true}};
    int passed = 0, total = 0;
    for (const UpdatesShot& state : states) {
        const UpdatesReport report = reportOf(state);
        for (const KeyRow& row : rows) {
            const Action wanted = std::string_view(row.name) == "Return" ? report.primary : Action::done;
            // A fresh window for each key, so its action list starts empty and nothing from the
            // previous key can satisfy this one.
            StateWindow opened = open(state, true);
            Window& window = *opened.window;
            Walk::pumpUntil([&] { return window.isKey(); }, 2.0);
            ++total;
            Walk::pump(0.1);
            // The row is already in total, so a key that could not be posted counts against the
            // section.
            if (!Walk::postKeyDown(row.characters, row.code, window, row.control)) {
                close(opened);
                continue;
            }
            Walk::pumpUntil([&] { return !opened.actions->empty(); }, 1.0);
            // The list must hold the wanted action and nothing else; a key that triggered two
            // actions by now fails.
            const bool ok = *opened.actions == std::vector<Action>{wanted};
            passed += ok ? 1 : 0;
            Walk::say(fmt::format("{}  {}{}wanted {}, got {}{}", ok ? "PASS" : "FAIL", pad(state.name, keyStateColumn),
                                  pad(row.name, keyColumn), name(wanted), actionList(*opened.actions),
                                  window.isKey() ? "" : " (window never became key)"));
            close(opened);
        }
        ++total;
        passed += tabOrder(state) ? 1 : 0;
    }
    return {"keyboard", passed, total};
}

Sections Sections::live() {
    // Qualified because inside Sections the plain names mean the members, which hide the
    // functions.
    return {[](const std::optional<std::filesystem::path>& out) { return UpdatesWalk::reachability(out); },
            [] { return UpdatesWalk::keyboard(); }};
}

// Taking the sections as a parameter lets a caller run this sequence with others in their place;
// the default opens real windows.
int run(const std::vector<std::string>& arguments, const Sections& sections) {
    if (!Walk::prepareWindowSystem()) return 1;
    std::fflush(stdout);
    // Line buffering passes on each finished line at once, even when stdout is a pipe, so progress
    // shows during a long walk.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const shell::CommandLine line(arguments);
    std::optional<std::filesystem::path> out;
    if (const auto folder = line.valueAfter("--out")) {
        // The error codes keep a folder that cannot be made from throwing; the checks run all the
        // same.
        std::error_code ignored;
        std::filesystem::create_directories(*folder, ignored);
        out = std::filesystem::absolute(*folder, ignored);
    }
    AXElement::enableTree();
    // Read before any section opens a window and again after the last one, so a change made by
    // either section shows up in the comparison.
    const Walk::PreferenceSnapshot before = Walk::realPreferences();
    Walk::say("Quillbay --updates-walk");
    Walk::say("");
    std::vector<SectionResult> results = {sections.reachability(out)};
    if (line.has("--keyboard")) results.push_back(sections.keyboard());
    const std::vector<std::string> changed = Walk::changedKeys(before, Walk::realPreferences());
    Walk::say("");
    Walk::say("== Isolation ==");
    if (changed.empty()) Walk::say(fmt::format("PASS  real preferences untouched ({} keys read before and after)", before.size()));
    else Walk::say(fmt::format("FAIL  real preferences changed: {}", fmt::join(changed, ", ")));
    // Counts as a section of one check, so a changed preference enters the summary like any other
    // failure.
    results.push_back({"isolation", changed.empty() ? 1 : 0, 1});
    return Walk::printSummary(results, "updates walk") ? 0 : 1;
}

}  // namespace quillbay::harness::UpdatesWalk
