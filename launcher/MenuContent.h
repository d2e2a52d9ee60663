#pragma once

// The tray menu: a pure function of the supervisor's state (which items,
// their titles, shortcuts and enabling), and its GTK form, rebuilt at every
// change of the state.

#include <functional>
#include <string>
#include <vector>

#include "EngineSupervisor.h"

typedef struct _GtkWidget GtkWidget;

namespace orvex::launcher {

enum class MenuAction { none, openPanel, start, restart, stop, showLogs, openConfigFolder, startAtLogin, quit };

struct MenuItem {
  enum class Kind { text, separator, button, toggle };
  Kind kind = Kind::text;
  std::string title;
  std::string shortcut;  // "Ctrl+O": the desktop's Control key in place of Command
  bool enabled = true;
  bool checked = false;  // a toggle's value
  MenuAction action = MenuAction::none;
  bool operator==(const MenuItem&) const = default;
};

class MenuContent {
 public:
  // panel_answers: whether the engine's browser panel answered (the
  // supervisor's panelAnswers); an engine running with its panel turned off,
  // or not served, has none to open.
  static std::vector<MenuItem> items(const EngineSupervisor::State& state, const std::string& version,
                                     bool start_at_login, bool panel_answers = true);

  // A new GTK menu of the items; activate is called with an item's action
  // (for the toggle after its value changed).
  static GtkWidget* build(const std::vector<MenuItem>& items, std::function<void(MenuAction)> activate);
};

}  // namespace orvex::launcher
