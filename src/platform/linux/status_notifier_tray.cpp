/*
 * Publishes a tray icon as two objects on the session bus, the item and its menu, and turns a
 * host's calls into the on_icon and on_menu callbacks. start() registers both objects, then asks
 * for a bus name and watches for the watcher; once the name is owned and the watcher is there, the
 * item registers with it. The setters replace the stored state and emit signals, after which a
 * host reads the new state back through property and layout calls. The menu is kept as a flat list
 * with an index by id, and both are rebuilt together on each change.
 */
#include "platform/linux/status_notifier_tray.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "platform/linux/dbusmenu_layout.hpp"

namespace murvelle::platform {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Hosts learn this path from the item's Menu property.
constexpr const char* kMenuPath = "/MenuBar";

// GDBus works from this description: a call or property it does not declare is not passed to the
// handlers, and what item_property() returns must have the type given here. A property added here
// needs a branch there unless an empty string suits it.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// GDBus checks incoming arguments against these signatures before on_menu_call() runs, which is
// why menu_call() unpacks params without testing their types. A signature and its g_variant_get
// format have to change together.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// Owns one reference of a GObject-style handle.
struct NodeInfo {
  GDBusNodeInfo* info = nullptr;
  ~NodeInfo() {
    if (info) g_dbus_node_info_unref(info);
  }
};

// Returns a floating variant, which the builder or g_variant_new call that receives it takes over,
// so callers unref nothing.
GVariant* to_variant(const DbusMenuValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return g_variant_new_boolean(*b);
  if (const auto* i = std::get_if<int32_t>(&value)) return g_variant_new_int32(*i);
  if (const auto* s = std::get_if<std::string>(&value)) return g_variant_new_string(s->c_str());
  const auto& shortcut = std::get<DbusMenuShortcut>(value);
  GVariantBuilder chords;
  // The type is given in full because an empty shortcut leaves nothing to infer it from. A
  // shortcut of Control and S becomes one chord holding two strings.
  g_variant_builder_init(&chords, G_VARIANT_TYPE("aas"));
  for (const auto& chord : shortcut) {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    for (const auto& key : chord) g_variant_builder_add(&keys, "s", key.c_str());
    g_variant_builder_add_value(&chords, g_variant_builder_end(&keys));
  }
  return g_variant_builder_end(&chords);
}

// An empty list asks for all properties, as dbusmenu has it for layout and group requests.
bool wanted(const std::vector<std::string>& names, const std::string& name) {
  if (names.empty()) return true;
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// The sides hosts draw items at (panels of 16 to 64 pixels, HiDPI doubles, large views).
constexpr int kPixmapSides[] = {16, 22, 24, 32, 44, 48, 64, 96, 128, 256};

// One pixmap: ARGB32 in network byte order, as the item's pixmaps are given.
GVariant* argb_pixmap(const guint8* rgba, int width, int height, int stride) {
  std::vector<uint8_t> argb(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows are found through the stride, as gdk-pixbuf may pad them; the output has no padding.
      const guint8* p = rgba + size_t(y) * stride + size_t(x) * 4;
      uint8_t* q = &argb[(size_t(y) * width + x) * 4];
      // Moved byte by byte, so the result does not depend on the machine's byte order: RGBA 11 22
      // 33 FF becomes FF 11 22 33.
      q[0] = p[3], q[1] = p[0], q[2] = p[1], q[3] = p[2];
    }
  // The bytes are copied into the variant, so argb may end with this function.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  return g_variant_new("(ii@ay)", static_cast<gint32>(width), static_cast<gint32>(height), bytes);
}

// The image at every side up to its own, scaled down with gdk-pixbuf; a host picks the one
// that fits its panel instead of scaling a single size itself. Not floating.
GVariant* pixmaps_of(const TrayImage& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  // The size test keeps the reads below inside the buffer. An image that fails it gives an empty
  // list and no error.
  if (w > 0 && h > 0 && image.rgba.size() == size_t(w) * h * 4) {
    // gdk-pixbuf does not copy these pixels, so image has to stay alive until source is released.
    GdkPixbuf* source = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4,
                                                 nullptr, nullptr);
    for (int side : kPixmapSides) {
      // A 48 by 48 image gives 16, 22, 24, 32 and 44 scaled, and its own 48 after the loop. One
      // that is not square goes out at its own size alone, since square sides would distort it.
      if (w != h || side >= w) break;
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, side, side, GDK_INTERP_HYPER);
      if (!scaled) continue;
      g_variant_builder_add_value(&list, argb_pixmap(gdk_pixbuf_read_pixels(scaled), side, side,
                                                     gdk_pixbuf_get_rowstride(scaled)));
      g_object_unref(scaled);
    }
    g_object_unref(source);
    g_variant_builder_add_value(&list, argb_pixmap(image.rgba.data(), w, h, w * 4));
  }
  // Sunk because the caller keeps the value and hands it out repeatedly; a floating one would be
  // consumed by its first use.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  const gchar* s = nullptr;
  // The format &s lends pointers into the array; copying the strings lets the caller unref it
  // afterwards.
  g_variant_iter_init(&iter, array);
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

class StatusNotifierTray final : public TrayIcon {
 public:
  // pixmaps_ and title_ are made from options_, which is declared before them and so is already in
  // place. The bus arrives with a reference that the destructor gives back.
  StatusNotifierTray(TrayOptions options, GDBusConnection* bus)
      : options_(std::move(options)), bus_(bus), pixmaps_(pixmaps_of(options_.icon)), title_(options_.tooltip) {
    set_items(TrayMenu{});
  }

  ~StatusNotifierTray() override {
    g_variant_unref(pixmaps_);
    // The watch, the name and the objects carry this as their user data, so they are ended while
    // the members still exist and before the connection's reference goes. An id is still 0 when
    // start() stopped before setting it, and its step is skipped.
    if (watch_) g_bus_unwatch_name(watch_);
    if (owner_) g_bus_unown_name(owner_);
    if (item_object_) g_dbus_connection_unregister_object(bus_, item_object_);
    if (menu_object_) g_dbus_connection_unregister_object(bus_, menu_object_);
    if (bus_) g_object_unref(bus_);
  }

  // Returns at the first failure and undoes nothing itself: the destructor releases whatever was
  // set up.
  Result<void> start() {
    GError* error = nullptr;
    item_info_.info = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!item_info_.info) return fail_with("the item's interface", error);
    menu_info_.info = g_dbus_node_info_new_for_xml(kMenuXml, &error);
    if (!menu_info_.info) return fail_with("the menu's interface", error);

    // The null entry is the property setter, which is not needed because the properties are
    // declared read-only.
    static const GDBusInterfaceVTable item_vtable{&StatusNotifierTray::on_item_call, &StatusNotifierTray::on_item_get,
                                                  nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{&StatusNotifierTray::on_menu_call, &StatusNotifierTray::on_menu_get,
                                                  nullptr, {}};
    item_object_ = g_dbus_connection_register_object(bus_, kItemPath, item_info_.info->interfaces[0], &item_vtable,
                                                     this, nullptr, &error);
    if (!item_object_) return fail_with("the item", error);
    menu_object_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info_.info->interfaces[0], &menu_vtable,
                                                     this, nullptr, &error);
    if (!menu_object_) return fail_with("the menu", error);

    // The usual form of such names: the process id, then the item's number within the process.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // Asked for after both objects are registered, so a host that finds the name finds them too.
    // With DO_NOT_QUEUE a name owned by another connection is not waited for.
    owner_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                          &StatusNotifierTray::on_name_acquired, nullptr, this, nullptr);
    // Also reports a watcher that is already running, so host and program may start in either
    // order.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &StatusNotifierTray::on_watcher_appeared,
                                            &StatusNotifierTray::on_watcher_vanished, this, nullptr);
    return {};
  }

  void mark_host(bool present) { host_.store(present); }

  Result<void> set_visible(bool visible) override {
    visible_ = visible;
    // A hidden item stays registered and reports itself as Passive.
    emit_item("NewStatus", g_variant_new("(s)", status()));
    return {};
  }
  bool host_available() const override { return host_.load(); }

  // The icon is not installed in any icon theme, so the item names none (a file path is no
  // icon name) and carries the pixels only.
  Result<void> set_icon(const std::filesystem::path&, const TrayImage& image) override {
    // A reply still using the old pixmaps holds its own reference, taken in item_property().
    g_variant_unref(pixmaps_);
    pixmaps_ = pixmaps_of(image);
    emit_item("NewIcon", nullptr);
    return {};
  }

  Result<void> set_menu(const TrayMenu& menu) override {
    set_items(menu);
    // Raised once the new items are in place and before the signal, so a layout request that
    // follows gets the new tree with the new number. The first call makes it 2.
    ++revision_;
    // Parent 0 is the root, so the whole tree counts as changed.
    emit_menu("LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    return {};
  }

  Result<void> set_tooltip(const std::string& text) override {
    // One text serves as the title and as the tooltip's heading, hence two signals.
    title_ = text;
    emit_item("NewTitle", nullptr);
    emit_item("NewToolTip", nullptr);
    return {};
  }

 private:
  // Takes over error and frees it, after copying its message.
  static tl::unexpected<std::string> fail_with(const char* what, GError* error) {
    std::string message = std::string("cannot publish ") + what + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return fail(std::move(message));
  }

  const char* status() const { return visible_ ? "Active" : "Passive"; }

  // The index holds positions in items_, so the two must be rebuilt together. numbering_ outlives
  // the single menus and is handed to each build.
  void set_items(const TrayMenu& menu) {
    items_ = dbusmenu_items(menu, numbering_);
    index_.clear();
    for (size_t i = 0; i < items_.size(); ++i) index_[items_[i].id] = i;
  }
  // Only for a known id.
  const DbusMenuItem& item(int32_t id) const { return items_[index_.at(id)]; }

  // With no destination the signal is broadcast. Floating args are consumed by the call; null
  // means the signal has no arguments.
  void emit_item(const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
  }
  void emit_menu(const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, signal, args, nullptr);
  }

  // Called from both callbacks, because the name and the watcher can turn up in either order and
  // the later one gets past the test. The call is sent without waiting for a reply.
  void register_with_watcher() {
    if (!name_owned_ || !watcher_present_) return;
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  GVariant* item_property(const std::string& name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(options_.id.c_str());
    if (name == "Title") return g_variant_new_string(title_.c_str());
    if (name == "Status") return g_variant_new_string(status());
    if (name == "WindowId") return g_variant_new_int32(0);
    // GDBus drops one reference of a value that is not floating, so the kept pixmaps need an extra
    // one here. The other branches return new floating values.
    if (name == "IconPixmap") return g_variant_ref(pixmaps_);
    // An empty array has no element to take its type from, so the type is spelled out.
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           title_.c_str(), "");
    // False tells hosts that the item does more than open a menu, so a left click can come as
    // Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon, theme path, overlay and attention names
  }

  // Names the item has no property for are left out of the result without an error.
  GVariant* properties_of(const DbusMenuItem& item, const std::vector<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [key, value] : item.properties)
      if (wanted(names, key)) g_variant_builder_add(&props, "{sv}", key.c_str(), to_variant(value));
    return g_variant_builder_end(&props);
  }

  // Builds the subtree by recursion; id must be known, as item() throws otherwise. A negative
  // depth means no limit and is passed on as -1, while 0 sends a node without its children. Depth
  // 1 thus gives the parent and its direct children, whose own lists are empty.
  GVariant* layout_of(int32_t id, int32_t depth, const std::vector<std::string>& names) const {
    const auto& node = item(id);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0)
      for (int32_t child : node.children)
        g_variant_builder_add(&children, "v", layout_of(child, depth < 0 ? -1 : depth - 1, names));
    return g_variant_new("(i@a{sv}@av)", id, properties_of(node, names), g_variant_builder_end(&children));
  }

  bool known(int32_t id) const { return index_.count(id) != 0; }

  // Clicks are answered first: the handler may rebuild the menu or end the program.
  void clicked(int32_t id) {
    // Looked up again at this point because the handler of an earlier click in the same group may
    // have replaced the menu. Id 0 is the root, which is no entry.
    if (!known(id) || id == 0 || !options_.on_menu) return;
    // A copy, because the handler may call set_menu(), which destroys the item this comes from.
    const std::string entry = item(id).entry_id;
    try {
      options_.on_menu(entry);
    } catch (...) {
      // A handler's failure must not unwind through the bus dispatch.
    }
  }

  // Hosts report a finished click and no separate press, so one Up event stands for it. As in
  // clicked(), a handler's exception stops here and does not reach the C dispatch code.
  void icon_event(TrayMouseButton button) {
    if (!options_.on_icon) return;
    try {
      options_.on_icon(TrayIconEvent{TrayMouseKind::Click, button, TrayButtonState::Up});
    } catch (...) {
    }
  }

  void menu_call(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
      gint32 parent = 0, depth = -1;
      GVariant* names_v = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names_v);
      const auto names = strings_of(names_v);
      g_variant_unref(names_v);
      // Tested before layout_of(), which would throw on an unknown id.
      if (!known(parent)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", parent);
        return;
      }
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", revision_, layout_of(parent, depth, names)));
    } else if (method == "GetGroupProperties") {
      GVariant* ids_v = nullptr;
      GVariant* names_v = nullptr;
      g_variant_get(params, "(@ai@as)", &ids_v, &names_v);
      const auto names = strings_of(names_v);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      GVariantIter iter;
      gint32 id = 0;
      std::vector<int32_t> ids;
      g_variant_iter_init(&iter, ids_v);
      while (g_variant_iter_next(&iter, "i", &id)) ids.push_back(id);
      // An empty id list asks for the whole menu.
      if (ids.empty())
        for (const auto& each : items_) ids.push_back(each.id);
      // Ids the menu no longer has are passed over, so the reply may hold fewer entries than were
      // asked for.
      for (int32_t each : ids)
        if (known(each))
          g_variant_builder_add(&out, "(i@a{sv})", each, properties_of(item(each), names));
      g_variant_unref(ids_v);
      g_variant_unref(names_v);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (known(id)) {
        const auto& props = item(id).properties;
        // A known id without this property falls through to the error below; no default is filled
        // in.
        if (auto it = props.find(name); it != props.end()) {
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", to_variant(it->second)));
          return;
        }
      }
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s of %d",
                                            name, id);
    } else if (method == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 stamp = 0;
      g_variant_get(params, "(i&svu)", &id, &event, &data, &stamp);
      // Compared before the answer goes out: event points into params, which belong to the
      // invocation, and answering gives the invocation up.
      const bool click = std::string(event) == "clicked";
      if (data) g_variant_unref(data);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (click) clicked(id);
    } else if (method == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      // Clicks are gathered and run after the reply, in the order they were sent. Other events on
      // known ids are accepted without effect.
      std::vector<int32_t> clicks;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 stamp = 0;
      // g_variant_iter_next, unlike g_variant_iter_loop, leaves each data value for the loop body
      // to release.
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &stamp)) {
        if (!known(id))
          g_variant_builder_add(&errors, "i", id);
        else if (std::string(event) == "clicked")
          clicks.push_back(id);
        if (data) g_variant_unref(data);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (int32_t each : clicks) clicked(each);
    } else if (method == "AboutToShow") {
      // Nothing is prepared on opening, because set_menu() has already announced its change with
      // LayoutUpdated.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      // Reached when the description declares a method that has no branch above.
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method.c_str());
    }
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    // Copied because method belongs to the invocation, which the next line gives up. Answering
    // before the handler runs also spares the host a wait on it.
    const std::string name = method;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Scroll is answered as well but has no branch here, so it reports nothing.
    if (name == "Activate")
      tray->icon_event(TrayMouseButton::Left);
    else if (name == "SecondaryActivate")
      tray->icon_event(TrayMouseButton::Middle);
    else if (name == "ContextMenu")
      tray->icon_event(TrayMouseButton::Right);
  }
  static GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer self) {
    return static_cast<StatusNotifierTray*>(self)->item_property(property);
  }
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<StatusNotifierTray*>(self)->menu_call(method, params, invocation);
  }
  static GVariant* on_menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer) {
    const std::string name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    // Answers IconThemePath, the one declared property left, whose type is a list of strings.
    return g_variant_new_strv(nullptr, 0);
  }
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    tray->name_owned_ = true;
    tray->register_with_watcher();
  }
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    // A host counts as available when the watcher's bus name has an owner.
    tray->host_.store(true);
    tray->watcher_present_ = true;
    tray->register_with_watcher();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    tray->host_.store(false);
    // Cleared so that a name acquired in the meantime sends no registration to an absent watcher.
    // One that comes back is told of the item again by on_watcher_appeared().
    tray->watcher_present_ = false;
  }

  TrayOptions options_;
  GDBusConnection* bus_ = nullptr;
  // Released after the destructor's body, when the objects registered from them are already gone.
  NodeInfo item_info_, menu_info_;
  guint item_object_ = 0, menu_object_ = 0, owner_ = 0, watch_ = 0;
  std::string bus_name_;
  bool name_owned_ = false, watcher_present_ = false;
  std::atomic<bool> host_{false};
  GVariant* pixmaps_ = nullptr;
  std::string title_;
  bool visible_ = true;
  DbusMenuNumbering numbering_;
  std::vector<DbusMenuItem> items_;
  std::map<int32_t, size_t> index_;  // id -> position in items_
  uint32_t revision_ = 1;
};

// A failed call, or one without an answer in 2000 ms, counts as no owner; the watch from start()
// can still report the watcher later.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

Result<std::shared_ptr<TrayIcon>> make_status_notifier_tray(TrayOptions options) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("no session bus: " + message);
  }
  // Asked synchronously because the watch reports through the main loop, and host_available()
  // should be right as soon as the tray is returned.
  const bool host = name_has_owner(bus, kWatcherName);
  // The tray takes over the connection's reference here, so the failure path below needs no unref.
  auto tray = std::make_shared<StatusNotifierTray>(std::move(options), bus);
  if (auto started = tray->start(); !started) return fail(started.error());
  if (host) tray->mark_host(true);
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace murvelle::platform
