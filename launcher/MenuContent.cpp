/*
 * Turns the supervisor's state into a tray menu in two steps. items decides titles, order and what
 * is enabled as plain data, without touching GTK; build makes widgets from that list and wires
 * each one that has an action to the caller's callback. Clicks and Ctrl shortcuts end in the same
 * "activate" signal, so the callback sees a MenuAction either way.
 */
#include "MenuContent.h"

#include <gtk/gtk.h>

#include <memory>

namespace orvex::launcher {

std::vector<MenuItem> MenuContent::items(const EngineSupervisor::State& state, const std::string& version,
                                         bool start_at_login, bool panel_answers) {
  using Kind = EngineSupervisor::State::Kind;
  const Kind kind = state.kind();
  // An engine whose panel is turned off or not served runs all the same (its
  // API tells): it has no panel to open.
  const bool engine_up = (kind == Kind::running || kind == Kind::alreadyRunning) && panel_answers;
  // Covers only the engine this launcher supervises. In alreadyRunning, for example, the panel can
  // be opened if it answers, yet the menu offers Start Engine and neither Restart nor Stop.
  const bool own_engine_active = kind == Kind::starting || kind == Kind::running || kind == Kind::restarting;
  const MenuItem separator{MenuItem::Kind::separator, "", "", true, false, MenuAction::none};
  std::vector<MenuItem> menu{
      {MenuItem::Kind::text, "OrvexCore " + version, "", false, false, MenuAction::none},
      {MenuItem::Kind::text, state.label(), "", false, false, MenuAction::none},
      separator,
      {MenuItem::Kind::button, "Open Browser Panel", "Ctrl+O", engine_up, false, MenuAction::openPanel},
      separator,
  };
  if (own_engine_active) {
    menu.push_back({MenuItem::Kind::button, "Restart Engine", "", true, false, MenuAction::restart});
    menu.push_back({MenuItem::Kind::button, "Stop Engine", "", true, false, MenuAction::stop});
  } else {
    menu.push_back({MenuItem::Kind::button, "Start Engine", "", true, false, MenuAction::start});
  }
  menu.push_back(separator);
  menu.push_back({MenuItem::Kind::button, "Show Logs", "", true, false, MenuAction::showLogs});
  menu.push_back({MenuItem::Kind::button, "Open Config Folder", "", true, false, MenuAction::openConfigFolder});
  menu.push_back({MenuItem::Kind::toggle, "Start at Login", "", true, start_at_login, MenuAction::startAtLogin});
  menu.push_back(separator);
  menu.push_back({MenuItem::Kind::button, "Quit OrvexCore", "Ctrl+Q", true, false, MenuAction::quit});
  return menu;
}

namespace {

// Each connected item owns one, with its own copy of the callback, so the caller's function need
// not outlive build.
struct Activation {
  std::function<void(MenuAction)> activate;
  MenuAction action;
};

void Activated(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  activation->activate(activation->action);
}

// GLib calls this when the signal connection's closure goes away, such as when the item is
// destroyed; it is what frees the Activation.
void FreeActivation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

constexpr const char* kShortcutKey = "orvex-shortcut-key";

// Ctrl and an item's key while the menu is open activates that item: a menu
// popped up from a tray icon belongs to no window whose accelerators would.
gboolean ShortcutPressed(GtkWidget* menu, GdkEventKey* event, gpointer) {
  // The default mask leaves out Caps Lock and Num Lock but keeps Shift and Alt: Ctrl+O counts with
  // Caps Lock on, Ctrl+Shift+O does not.
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  // Lower case on both sides, since build stores the key that way and Caps Lock delivers "O".
  const guint key = gdk_keyval_to_lower(event->keyval);
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* chosen = nullptr;
  for (GList* at = children; at != nullptr && chosen == nullptr; at = at->next) {
    auto* item = static_cast<GtkWidget*>(at->data);
    // A greyed item is passed over, so Ctrl+O does nothing while the panel cannot be opened.
    if (GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kShortcutKey)) == key && gtk_widget_is_sensitive(item))
      chosen = item;
  }
  // Frees the list alone; the items still belong to the menu, so chosen stays valid.
  g_list_free(children);
  if (chosen == nullptr) return FALSE;
  // The menu closes before the action runs, as it would after a click.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  gtk_menu_item_activate(GTK_MENU_ITEM(chosen));
  return TRUE;
}

}  // namespace

GtkWidget* MenuContent::build(const std::vector<MenuItem>& items, std::function<void(MenuAction)> activate) {
  GtkWidget* menu = gtk_menu_new();
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::text:
      case MenuItem::Kind::button:
        widget = gtk_menu_item_new_with_label(item.title.c_str());
        break;
      case MenuItem::Kind::toggle:
        widget = gtk_check_menu_item_new_with_label(item.title.c_str());
        // Set before the handler is connected below: changing the check mark emits "activate",
        // which would otherwise run the action while the menu is being built.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.shortcut.empty()) {
      guint key = 0;
      GdkModifierType modifiers{};
      // "Ctrl+O" has its "+" at index 4, so "O" remains and "<Control>O" is parsed. Without a "+",
      // npos + 1 wraps to 0 and the whole text is taken as the key.
      gtk_accelerator_parse(("<Control>" + item.shortcut.substr(item.shortcut.find('+') + 1)).c_str(), &key,
                            &modifiers);
      gtk_widget_add_accelerator(widget, "activate", accelerators, gdk_keyval_to_lower(key), modifiers,
                                 GTK_ACCEL_VISIBLE);
      // Kept on the widget for ShortcutPressed, which finds the item by this key.
      g_object_set_data(G_OBJECT(widget), kShortcutKey, GUINT_TO_POINTER(gdk_keyval_to_lower(key)));
    }
    // Separators and text lines carry none and get no handler.
    if (item.action != MenuAction::none) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(Activated), new Activation{activate, item.action},
                            &FreeActivation, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  g_signal_connect(menu, "key-press-event", G_CALLBACK(ShortcutPressed), nullptr);
  // The menu holds its own reference to the group, so the one from its creation is given up.
  g_object_unref(accelerators);
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace orvex::launcher
