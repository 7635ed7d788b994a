"""What a screen reader hears of one application over the accessibility bus.

    atspi_events.py listen PID   prints "ready", then one line per event of that process:
                                 "shown<TAB>role<TAB>name" as an element with states shows
                                 (Orca speaks a notification then) and "caret<TAB>offset" as a text caret
                                 moves; ends when its standard input ends
    atspi_events.py text PID NAME
                                 prints "caret<TAB>offset<TAB>start<TAB>end<TAB>text" of the
                                 first text element named NAME (start and end of its first
                                 selection, equal when none); nothing while there is none
"""

import sys
import threading

import pyatspi


def from_process(event, pid):
    try:
        application = event.host_application
        return application is not None and application.get_process_id() == pid
    except Exception:
        return False


def listen(pid):
    def shown(event):
        # As Orca does, an element without states is ignored.
        if event.detail1 and from_process(event, pid) and not event.source.getState().isEmpty():
            print("shown\t%s\t%s" % (event.source.getRoleName(), event.source.name or ""), flush=True)

    def caret(event):
        if from_process(event, pid):
            print("caret\t%d" % event.detail1, flush=True)

    pyatspi.Registry.registerEventListener(shown, "object:state-changed:showing")
    pyatspi.Registry.registerEventListener(caret, "object:text-caret-moved")

    def watch_input():
        sys.stdin.read()
        pyatspi.Registry.stop()

    threading.Thread(target=watch_input, daemon=True).start()
    print("ready", flush=True)
    pyatspi.Registry.start()


def find(node, name, depth=0):
    if node is None or depth > 24:
        return None
    if node.name == name and node.getRoleName() in ("text", "entry"):
        return node
    for index in range(node.childCount):
        found = find(node.getChildAtIndex(index), name, depth + 1)
        if found is not None:
            return found
    return None


def text(pid, name):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is None or application.get_process_id() != pid:
            continue
        field = find(application, name)
        if field is None:
            continue
        words = field.queryText()
        start, end = (words.getSelection(0) if words.getNSelections() > 0 else (words.caretOffset, words.caretOffset))
        print("caret\t%d\t%d\t%d\t%s" % (words.caretOffset, start, end, words.getText(0, -1)))
        return


def main():
    if sys.argv[1] == "listen":
        listen(int(sys.argv[2]))
    else:
        text(int(sys.argv[2]), sys.argv[3])


if __name__ == "__main__":
    main()
