#pragma once
// The GUI thread's drawing, done on one thread of Qt's global pool while the GUI thread waits.
// Qt's raster engine splits every fill of more than about a hundred spans over that pool,
// unless the thread drawing is one of the pool's own; each split hands work to another
// thread and back, which costs more than the fill it shares (a third of a panel's frame,
// on one core or on many).

#include <exception>
#include <functional>

class QObject;

namespace platform::ui::detail {

// Runs draw to its end, on the painting thread when called on the GUI thread, else in place
// (offscreen drawing on threads of its own, and drawing inside drawing). What draw throws is
// thrown here.
void paint(const std::function<void()>& draw);

// Starts draw on the painting thread and returns at once; drawn runs afterwards on the GUI
// thread in receiver's turn of events, with what draw threw (none). Drawing asked for later
// waits for it. False, with nothing started, off the GUI thread or once the loop has ended.
// receiver must wait for finishPainting before it goes.
bool paintAhead(QObject* receiver, std::function<void()> draw, std::function<void(std::exception_ptr)> drawn);

// Waits until no drawing runs on the painting thread (at once on the painting thread itself).
void finishPainting();

// Whether the caller runs on the painting thread.
bool onPaintingThread();

}  // namespace platform::ui::detail
