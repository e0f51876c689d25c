"""A StatusNotifierWatcher for tests: owns the watcher name on the session bus, records the
items that register, and reads an item's properties and dbusmenu layout, and clicks entries."""
import threading

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""


class Watcher:
    def __init__(self):
        self.items = []  # (bus name, object path)
        self.cond = threading.Condition()
        self.loop = GLib.MainLoop()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._get, None)
        owned = threading.Event()
        Gio.bus_own_name_on_connection(self.bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: owned.set(), lambda *a: owned.set())
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()
        if not owned.wait(10):
            raise RuntimeError("could not own the watcher name")

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # Items give either an object path (then the sender is the bus name) or a bus name.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.cond:
                self.items.append(item)
                self.cond.notify_all()
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [n + p for n, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def wait_item(self, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: self.items, timeout):
                raise RuntimeError("no StatusNotifier item registered")
            return self.items[-1]

    def prop(self, item, name):
        reply = self.bus.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def layout(self, item):
        menu = self.prop(item, "Menu")
        reply = self.bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
        _, root = reply.unpack()
        return menu, root

    def click(self, item, entry_id):
        menu = self.prop(item, "Menu")
        self.bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("s", ""), 0)),
                           None, Gio.DBusCallFlags.NONE, 5000, None)


def rows(node, depth=0):
    """[(depth, row text, dbusmenu id, properties)] below a layout node: separators as '–',
    disabled entries marked, toggles as [x]/[ ]. dbusmenu doubles '_' in labels."""
    out = []
    for child in node[2]:
        cid, props, _ = child
        if props.get("type") == "separator":
            text = "–"
        else:
            text = props.get("label", "").replace("__", "_")
            if props.get("toggle-type") == "checkmark":
                text = ("[x] " if props.get("toggle-state") == 1 else "[ ] ") + text
            if props.get("enabled") is False:
                text += " (disabled)"
        if props.get("visible") is False:
            continue
        out.append((depth, text, cid, props))
        out += rows(child, depth + 1)
    return out


PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_XML = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>
"""


class Portal:
    """A desktop portal that answers only the appearance color-scheme (0 none, 1 dark, 2 light)
    and announces its changes."""

    def __init__(self, bus, scheme):
        self.bus, self.scheme = bus, scheme
        info = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0]
        bus.register_object("/org/freedesktop/portal/desktop", info, self._call, self._get, None)
        owned = threading.Event()
        Gio.bus_own_name_on_connection(bus, PORTAL, Gio.BusNameOwnerFlags.NONE, lambda *a: owned.set(), lambda *a: owned.set())
        if not owned.wait(10):
            raise RuntimeError("could not own the portal name")

    def _call(self, conn, sender, path, iface, method, params, invocation):
        ns, key = params.unpack()
        if (ns, key) != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
            return
        value = GLib.Variant("u", self.scheme)
        # Read wraps the value once more.
        invocation.return_value(GLib.Variant("(v)", (value if method == "ReadOne" else GLib.Variant("v", value),)))

    def _get(self, conn, sender, path, iface, prop):
        return GLib.Variant("u", 2)

    def set(self, scheme):
        self.scheme = scheme
        self.bus.emit_signal(None, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                             GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", scheme))))


def activate(watcher, item):
    """A host's left click on the icon."""
    watcher.bus.call_sync(item[0], item[1], "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)),
                          None, Gio.DBusCallFlags.NONE, 5000, None)
