"""A private session bus with one mock D-Bus service (python3-dbusmock), for tests.

Started by service-mock.cpp with one argument, a JSON object:
  {"name": bus name, "path": object path, "interface": interface,
   "methods": [[method, in signature, out signature, python code], ...]}
Once the service answers, the first line on standard output is the bus address. Then one
command per line on standard input, one reply line each on standard output:
  calls           -> a JSON list of [method, [arguments as text]] in call order
  method <json>   -> adds or replaces a method given as [method, in, out, code]; "ok"
  signal <json>   -> emits the service's signal given as [name, signature, [arguments]]; "ok"
End of input stops the service and the bus.
"""

import json
import os
import subprocess
import sys

import dbus
import dbusmock


def main():
    service = json.loads(sys.argv[1])
    name, path, interface = service["name"], service["path"], service["interface"]
    dbusmock.DBusTestCase.start_session_bus()
    server = dbusmock.DBusTestCase.spawn_server(name, path, interface, stdout=subprocess.DEVNULL)
    mock = dbus.Interface(dbus.SessionBus().get_object(name, path), dbusmock.MOCK_IFACE)
    for method, in_signature, out_signature, code in service["methods"]:
        mock.AddMethod(interface, method, in_signature, out_signature, code)
    print(os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)
    try:
        for line in sys.stdin:
            command, _, argument = line.strip().partition(" ")
            if command == "calls":
                calls = [[str(method), [str(a) if not isinstance(a, list) else json.dumps([str(x) for x in a])
                                        for a in arguments]]
                         for _, method, arguments in mock.GetCalls()]
                print(json.dumps(calls), flush=True)
            elif command == "method":
                method, in_signature, out_signature, code = json.loads(argument)
                mock.AddMethod(interface, method, in_signature, out_signature, code)
                print("ok", flush=True)
            elif command == "signal":
                signal, signature, arguments = json.loads(argument)
                mock.EmitSignal(interface, signal, signature, arguments)
                print("ok", flush=True)
            else:
                print("unknown command", flush=True)
    finally:
        server.terminate()
        server.wait()
        dbusmock.DBusTestCase.stop_dbus(dbusmock.DBusTestCase.session_bus_pid)


if __name__ == "__main__":
    main()
