"""A private session bus with a mock org.freedesktop.ScreenSaver, for tests.

Started by screen-saver-mock.cpp. Once the service answers, the first line on standard
output is the bus address. Then one command per line on standard input, one reply line
each on standard output:
  calls             -> a JSON list of [method, [arguments as text]] in call order
  refuse <name>     -> Inhibit fails from now on with the D-Bus error <name>; replies "ok"
End of input stops the service and the bus.
"""

import json
import os
import subprocess
import sys

import dbus
import dbusmock

NAME = "org.freedesktop.ScreenSaver"
PATH = "/org/freedesktop/ScreenSaver"
INTERFACE = "org.freedesktop.ScreenSaver"

INHIBIT = "self.cookies = getattr(self, 'cookies', 0) + 1\nret = dbus.UInt32(self.cookies)"


def main():
    dbusmock.DBusTestCase.start_session_bus()
    server = dbusmock.DBusTestCase.spawn_server(NAME, PATH, INTERFACE, stdout=subprocess.DEVNULL)
    mock = dbus.Interface(dbus.SessionBus().get_object(NAME, PATH), dbusmock.MOCK_IFACE)
    mock.AddMethod(INTERFACE, "Inhibit", "ss", "u", INHIBIT)
    mock.AddMethod(INTERFACE, "UnInhibit", "u", "", "")
    print(os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)
    try:
        for line in sys.stdin:
            command = line.split()
            if not command:
                continue
            if command[0] == "calls":
                calls = [[str(method), [str(argument) for argument in arguments]] for _, method, arguments in mock.GetCalls()]
                print(json.dumps(calls), flush=True)
            elif command[0] == "refuse":
                code = f"raise dbus.exceptions.DBusException('refused', name='{command[1]}')"
                mock.AddMethod(INTERFACE, "Inhibit", "ss", "u", code)
                print("ok", flush=True)
            else:
                print("unknown command", flush=True)
    finally:
        server.terminate()
        server.wait()
        dbusmock.DBusTestCase.stop_dbus(dbusmock.DBusTestCase.session_bus_pid)


if __name__ == "__main__":
    main()
