#include "quillbay/island/view/notices.hpp"

#include <limits>

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/progress-bar.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/island/model/island-texts.hpp"

namespace quillbay {

using namespace platform::ui;
using updates::PanelNotice;
using Step = updates::UpdateInstallStep::Kind;

namespace {

// The card's and the advice's rounded plate, reaching 8 pt past the column on each side so
// that the glyph and the text line up with the rows above and below.
View tintedPlate(View content, Color tint, double strokeOpacity) {
    const Shape plate = Shape::roundedRectangle(10, CornerStyle::continuous);
    return content.padding(EdgeInsets{6, 8, 6, 8})
        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
        .background(ZStack({Fill(plate, tint.opacity(0.1)), StrokeBorder(plate, tint.opacity(strokeOpacity), 1)}).allowsHitTesting(false))
        .padding(EdgeInsets{0, -8, 0, -8});
}

}  // namespace

View NoticeCard::body() const {
    View glyphView = SymbolImage(glyph).font(TypeScale::glyph).foregroundColor(tint).frame(12, std::nullopt);
    View textView = Text(text)
                        .font(TypeScale::caption)
                        .foregroundColor(Ink::secondary)
                        .lineLimit(lineLimit)
                        .fixedSize(false, true)
                        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()));
    // The glyph sits on the text's first line.
    View top = HStack({glyphView.padding(EdgeInsets{1, 0, 0, 0}), textView}, VerticalAlignment::top, 6);
    std::vector<View> rows{top};
    View controlsView = controls ? controls() : View();
    if (!controlsView.isEmpty())
        rows.push_back(HStack({controlsView, Spacer(0)}, VerticalAlignment::center, 6).padding(EdgeInsets{0, 18, 0, 0}));
    return tintedPlate(VStack(std::move(rows), HorizontalAlignment::leading, 6), tint, 0.28);
}

View Advice::body() const {
    View dot = Fill(Shape::circle(), tint).frame(5, 5).padding(EdgeInsets{5, 0, 0, 0});
    View paragraph = Text(text).font(TypeScale::rowBody).foregroundColor(Ink::secondary).lineLimit(lines).fixedSize(false, true);
    return tintedPlate(HStack({dot, paragraph}, VerticalAlignment::top, 6), tint, 0.22);
}

std::string NoticeControl::title() const {
    switch (kind) {
    case Kind::progress: return {};
    case Kind::showInFinder: return island::texts::showInFileManager;
    case Kind::restartNow: return "Restart now";
    case Kind::ok: return "OK";
    case Kind::gotIt: return "Got it";
    case Kind::install: return "Install";
    case Kind::later: return "Later";
    }
    return {};
}

bool NoticeControl::tinted() const { return kind == Kind::showInFinder || kind == Kind::restartNow || kind == Kind::install; }

std::vector<NoticeControl> noticeControls(const PanelNotice& notice) {
    using K = NoticeControl::Kind;
    switch (notice.kind) {
    case PanelNotice::Kind::installing:
        switch (notice.step.kind) {
        case Step::downloading:
        case Step::idle:
        case Step::verifying:
        case Step::extracting:
        case Step::staging: return {{K::progress, notice.step.clampedFraction()}};
        case Step::fellBackToManual: return {{K::showInFinder}, {K::ok}};
        case Step::readyToRelaunch: return {{K::restartNow}};
        case Step::refused:
        case Step::failed: return {{K::ok}};
        }
        return {};
    case PanelNotice::Kind::whatsNew: return {{K::gotIt}};
    case PanelNotice::Kind::update:
        if (notice.notice.kind == updates::UpdateNotice::Notice::Kind::available) return {{K::install}, {K::later}};
        return {};
    case PanelNotice::Kind::silent: return {};
    }
    return {};
}

std::string noticeGlyph(const PanelNotice& notice) {
    switch (notice.kind) {
    case PanelNotice::Kind::installing:
        switch (notice.step.kind) {
        case Step::refused: return "hand.raised.fill";
        case Step::failed: return "exclamationmark.triangle.fill";
        case Step::fellBackToManual: return "arrow.down.doc.fill";
        case Step::readyToRelaunch: return "arrow.clockwise";
        case Step::downloading:
        case Step::idle:
        case Step::verifying:
        case Step::extracting:
        case Step::staging: return "arrow.down.circle.fill";
        }
        return "arrow.down.circle.fill";
    case PanelNotice::Kind::whatsNew: return "sparkles";
    case PanelNotice::Kind::update:
        return notice.notice.kind == updates::UpdateNotice::Notice::Kind::available ? "arrow.down.circle.fill" : "circle";
    case PanelNotice::Kind::silent: return "circle";
    }
    return "circle";
}

Color noticeTint(const PanelNotice& notice) { return notice.carriesAConsequence() ? Ink::honey : Ink::sky; }

void NoticeActions::run(const NoticeControl& control, const PanelNotice& notice) const {
    auto call = [](const std::function<void()>& action) {
        if (action) action();
    };
    switch (control.kind) {
    case NoticeControl::Kind::progress: return;
    case NoticeControl::Kind::showInFinder:
        if (showInFinder) showInFinder(notice.step.dmg);
        return;
    case NoticeControl::Kind::restartNow: call(restartNow); return;
    case NoticeControl::Kind::ok: call(dismiss); return;
    case NoticeControl::Kind::gotIt: call(markWhatsNewSeen); return;
    case NoticeControl::Kind::install: call(install); return;
    case NoticeControl::Kind::later: call(later); return;
    }
}

View NoticeRow(const PanelNotice& notice, const NoticeActions& actions) {
    if (!notice.isSomething()) return View();
    const Color tint = noticeTint(notice);
    auto controls = [notice, actions, tint] {
        std::vector<View> views;
        for (const NoticeControl& control : noticeControls(notice)) {
            if (control.kind == NoticeControl::Kind::progress) {
                views.push_back(View(ProgressBar{control.fraction, tint, Ink::card}).frame(120, 4));
                continue;
            }
            PillButton style{false, std::nullopt, true, PillButton::PressTreatment::darken};
            if (control.tinted()) style.accent = tint;
            views.push_back(Button([actions, control, notice] { actions.run(control, notice); }, Text(control.title()), style));
        }
        if (views.empty()) return View();
        return HStack(std::move(views), VerticalAlignment::center, 6);
    };
    return NoticeCard{notice.text(), tint, noticeGlyph(notice), controls};
}

}  // namespace quillbay
