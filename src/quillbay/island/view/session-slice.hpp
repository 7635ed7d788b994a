#pragma once
// A part of the island that follows a few of the session's fields: a light follower runs at
// every change of the session (the meter ticks 30 times a second), the part itself only when
// the slice it is made from changed. So make reads its slice alone: a value it captured
// instead (the panel's openness, say) would not redraw the part when only that value
// changed; select puts such values into the slice.

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/recording/model/session-model.hpp"

namespace quillbay {

template <class Slice>
platform::ui::View followSession(std::string name, std::shared_ptr<SessionModel> session, std::function<Slice(const Session&)> select,
                                 std::function<platform::ui::View(const Slice&)> make) {
    using platform::ui::View;
    using platform::ui::ViewContext;
    struct SliceProps {
        Slice slice;
        std::function<View(const Slice&)> make;
        bool operator==(const SliceProps& other) const { return slice == other.slice; }
    };
    struct Follower {
        std::shared_ptr<SessionModel> session;
        std::function<Slice(const Session&)> select;
        std::function<View(const Slice&)> make;
        std::string name;
    };
    return platform::ui::Component<Follower>(
        name + "Follower", Follower{std::move(session), std::move(select), std::move(make), name}, [](const Follower& f, ViewContext& context) {
            context.observe(*f.session);
            return platform::ui::Component<SliceProps>(f.name, SliceProps{f.select(f.session->session()), f.make},
                                                       [](const SliceProps& p, ViewContext&) { return p.make(p.slice); });
        });
}

}  // namespace quillbay
