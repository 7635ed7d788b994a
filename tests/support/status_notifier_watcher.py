"""A StatusNotifierWatcher stand-in on the session bus, for tests of tray items.

Run on a private session bus (DBUS_SESSION_BUS_ADDRESS). Once the watcher's name is owned,
the first line on standard output is the bus address. Then one command per line on standard input, one reply line
each on standard output:
  items             -> a JSON list of the registered items' bus names
  wait <seconds>    -> the same, once at least one item has registered or the time is up
  layout <name>     -> the item's menu (com.canonical.dbusmenu), a JSON list of its entries
                       with their properties ({"label": ..., "enabled": ..., ...})
  icon <name>       -> the item's IconPixmap as JSON [[width, height, alpha of each pixel], ...]
  iconname <name>   -> the item's IconName, a JSON string (empty for none)
  shades <name>     -> of the largest IconPixmap's pixels at least 200 of 255 opaque, how many
                       are light (each of red, green and blue 200 or more) and how many dark
                       (each 60 or less): {"light": n, "dark": m, "opaque": k}
  show <name>       -> reads what a tray host reads to show the item, its properties and then
                       its menu's layout, without stopping to answer the item meanwhile:
                       {"properties": n, "entries": m} once both came, or {"error": ...}
  hearmenus         -> from now on counts the com.canonical.dbusmenu signals each sender sends
                       (LayoutUpdated, ItemsPropertiesUpdated: a host reads the menu again for
                       each); "ok"
  menusignals <name> -> how many of those the item sent after it registered, a JSON number
  click <name> <label>
                    -> chooses the top-level menu entry of that label as a tray host does
                       (com.canonical.dbusmenu Event "clicked" with the click's time), without
                       waiting for the item to answer: {"clicked": <id>}
End of input stops it.
"""

import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
INTERFACE = "org.kde.StatusNotifierWatcher"
PROPERTIES = "org.freedesktop.DBus.Properties"

# Clients (Qt among them) learn the watcher's properties from its introspection.
INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.items = []
        self.waiting = None  # the timeout source of a pending "wait"
        self.menu_signals = {}  # sender -> dbusmenu signals heard from it, once hearmenus ran
        self.menu_signals_at_registration = {}  # item -> that count when it registered

    @dbus.service.method(INTERFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its bus name, or only its object path on the sender's connection.
        name = sender if service.startswith("/") else service
        self.menu_signals_at_registration.setdefault(name, self.menu_signals.get(sender, 0))
        if name not in self.items:
            self.items.append(name)
        self.StatusNotifierItemRegistered(name)
        self.answer_wait()

    def answer_wait(self):
        if self.waiting is not None:
            GLib.source_remove(self.waiting)
            self.waiting = None
            print(json.dumps(self.items), flush=True)

    def wait_ended(self):
        self.waiting = None
        print(json.dumps(self.items), flush=True)
        return False

    @dbus.service.method(INTERFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(INTERFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(INTERFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def values(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.values()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.values()

    @dbus.service.method("org.freedesktop.DBus.Introspectable", in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.Int64, dbus.UInt32, dbus.Int16, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.String):
        return str(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    return str(value)


def entries(node):
    _, _, children = node
    result = []
    for child in children:
        _, properties, _ = child
        result.append({str(k): plain(v) for k, v in properties.items()})
    return result


def layout(bus, name):
    item = bus.get_object(name, "/StatusNotifierItem")
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=PROPERTIES)
    menu = bus.get_object(name, menu_path)
    _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    return entries(root)


def click(bus, name, label):
    item = bus.get_object(name, "/StatusNotifierItem")
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=PROPERTIES)
    menu = bus.get_object(name, menu_path)
    _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    for child in root[2]:
        ident, properties, _ = child
        if str(properties.get("label", "")) == label:
            # The item may run a modal question before it answers: the reply is not awaited.
            menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time()) & 0xFFFFFFFF),
                       dbus_interface="com.canonical.dbusmenu", reply_handler=lambda *reply: None,
                       error_handler=lambda error: None)
            return {"clicked": int(ident)}
    return {"error": "no entry " + label}


def show(bus, name):
    # Asynchronous: an item that asks the watcher something while it starts must be answered.
    def done(result):
        print(json.dumps(result), flush=True)

    def failed(error):
        done({"error": str(error)})

    def got_properties(properties):
        menu = bus.get_object(name, str(properties.get("Menu", "/MenuBar")), introspect=False)
        menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu",
                       reply_handler=lambda revision, root: done({"properties": len(properties), "entries": len(root[2])}),
                       error_handler=failed)

    item = bus.get_object(name, "/StatusNotifierItem", introspect=False)
    item.GetAll("org.kde.StatusNotifierItem", dbus_interface=PROPERTIES, reply_handler=got_properties,
                error_handler=failed)


def icon(bus, name):
    item = bus.get_object(name, "/StatusNotifierItem")
    pixmaps = item.Get("org.kde.StatusNotifierItem", "IconPixmap", dbus_interface=PROPERTIES)
    result = []
    for width, height, data in pixmaps:
        raw = bytes(data)
        # ARGB32 in network byte order: alpha first.
        result.append([int(width), int(height), [raw[i] for i in range(0, len(raw), 4)]])
    return result


def icon_name(bus, name):
    item = bus.get_object(name, "/StatusNotifierItem")
    return str(item.Get("org.kde.StatusNotifierItem", "IconName", dbus_interface=PROPERTIES))


def shades(bus, name):
    item = bus.get_object(name, "/StatusNotifierItem")
    pixmaps = item.Get("org.kde.StatusNotifierItem", "IconPixmap", dbus_interface=PROPERTIES)
    width, height, data = max(pixmaps, key=lambda pixmap: int(pixmap[0]) * int(pixmap[1]))
    raw = bytes(data)
    counts = {"light": 0, "dark": 0, "opaque": 0}
    for i in range(0, len(raw), 4):
        # ARGB32 in network byte order, not premultiplied.
        alpha, red, green, blue = raw[i], raw[i + 1], raw[i + 2], raw[i + 3]
        if alpha < 200:
            continue
        counts["opaque"] += 1
        if min(red, green, blue) >= 200:
            counts["light"] += 1
        elif max(red, green, blue) <= 60:
            counts["dark"] += 1
    return counts


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    bus.request_name(NAME)
    print(os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        try:
            if words and words[0] == "items":
                print(json.dumps(watcher.items), flush=True)
            elif len(words) == 2 and words[0] == "wait":
                if watcher.items:
                    print(json.dumps(watcher.items), flush=True)
                else:
                    watcher.waiting = GLib.timeout_add(int(float(words[1]) * 1000), watcher.wait_ended)
            elif len(words) == 2 and words[0] == "layout":
                print(json.dumps(layout(bus, words[1])), flush=True)
            elif len(words) == 2 and words[0] == "show":
                show(bus, words[1])
            elif len(words) == 2 and words[0] == "icon":
                print(json.dumps(icon(bus, words[1])), flush=True)
            elif words == ["hearmenus"]:
                def heard(*args, sender=None):
                    watcher.menu_signals[sender] = watcher.menu_signals.get(sender, 0) + 1
                bus.add_signal_receiver(heard, dbus_interface="com.canonical.dbusmenu", sender_keyword="sender")
                print(json.dumps("ok"), flush=True)
            elif len(words) == 2 and words[0] == "menusignals":
                name = words[1]
                owner = name if name.startswith(":") else str(bus.get_name_owner(name))
                after = watcher.menu_signals.get(owner, 0) - watcher.menu_signals_at_registration.get(name, 0)
                print(json.dumps(after), flush=True)
            elif len(words) == 2 and words[0] == "iconname":
                print(json.dumps(icon_name(bus, words[1])), flush=True)
            elif len(words) == 2 and words[0] == "shades":
                print(json.dumps(shades(bus, words[1])), flush=True)
            elif len(words) >= 3 and words[0] == "click":
                print(json.dumps(click(bus, words[1], line.split(None, 2)[2].rstrip("\n"))), flush=True)
            else:
                print(json.dumps({"error": "unknown command"}), flush=True)
        except dbus.exceptions.DBusException as error:
            print(json.dumps({"error": str(error)}), flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    loop.run()


if __name__ == "__main__":
    main()
