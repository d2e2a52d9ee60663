/*
 * Draws the tray icons as PNG files with cairo and shows the one that fits the engine's state. The
 * icon names tie the two halves together: writeIcons names each file after its icon, and the
 * indicator looks the same name up in the folder given to the constructor. The files therefore
 * have to be in that folder before the indicator can show them. Each later state change goes
 * through show, which sets icon and menu together.
 */
#include "MenuBarIcon.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <system_error>

namespace orvex::launcher {
namespace {

// Pixels per side; the shapes below are placed relative to it, with fixed margins.
constexpr int kIconSize = 22;

struct Colour {
  double red, green, blue;
};
// Far apart, so that a screenshot tells the three icons apart.
constexpr Colour kGreen{0.16, 0.72, 0.31};
constexpr Colour kAmber{0.94, 0.63, 0.13};
constexpr Colour kGrey{0.50, 0.50, 0.50};

// A short sine wave across the middle of the icon.
void Wave(cairo_t* cairo) {
  // One full period over x = 4 to 18, around the middle line y = 11. Cairo's y grows downwards, so
  // the minus sign makes the wave rise first: near x = 7 it is at about y = 7. The path is only
  // laid down here; the caller strokes it in its own colour and width.
  for (int x = 4; x <= kIconSize - 4; ++x) {
    const double y = kIconSize / 2.0 - 4.0 * std::sin((x - 4) * 2.0 * M_PI / (kIconSize - 8));
    if (x == 4)
      cairo_move_to(cairo, x, y);
    else
      cairo_line_to(cairo, x, y);
  }
}

bool Draw(const std::filesystem::path& file, const char* name) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
  cairo_t* cairo = cairo_create(surface);
  const double centre = kIconSize / 2.0;
  // As a std::string, so that the comparisons below go by text and not by pointer.
  const std::string which = name;
  if (which == MenuBarIcon::kRunning) {
    cairo_set_source_rgb(cairo, kGreen.red, kGreen.green, kGreen.blue);
    cairo_arc(cairo, centre, centre, centre - 1, 0, 2 * M_PI);
    cairo_fill(cairo);
    cairo_set_source_rgb(cairo, 1, 1, 1);
    cairo_set_line_width(cairo, 2);
    Wave(cairo);
    cairo_stroke(cairo);
  } else if (which == MenuBarIcon::kStarting) {
    cairo_set_source_rgb(cairo, kAmber.red, kAmber.green, kAmber.blue);
    cairo_set_line_width(cairo, 3);
    // The stroke straddles the path: radius 9 and width 3 cover 7.5 to 10.5, inside the icon's
    // half width of 11.
    cairo_arc(cairo, centre, centre, centre - 2, 0, 2 * M_PI);
    cairo_stroke(cairo);
    cairo_set_line_width(cairo, 2);
    Wave(cairo);
    cairo_stroke(cairo);
  } else {
    cairo_set_source_rgb(cairo, kGrey.red, kGrey.green, kGrey.blue);
    cairo_set_line_width(cairo, 3);
    Wave(cairo);
    cairo_stroke(cairo);
    cairo_move_to(cairo, 3, kIconSize - 3);
    cairo_line_to(cairo, kIconSize - 3, 3);
    cairo_stroke(cairo);
  }
  // Drops only the context; the surface has its own reference and is still needed for the PNG.
  cairo_destroy(cairo);
  const bool written = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

}  // namespace

const char* MenuBarIcon::iconName(const EngineSupervisor::State& state) {
  using Kind = EngineSupervisor::State::Kind;
  switch (state.kind()) {
    case Kind::running:
      return kRunning;
    case Kind::starting:
    case Kind::restarting:
      return kStarting;
    case Kind::stopped:
    case Kind::alreadyRunning:
    case Kind::failed:
      return kStopped;
  }
  // Reached only by a value outside the listed kinds, which gets the grey icon.
  return kStopped;
}

bool MenuBarIcon::writeIcons(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  bool written = true;
  // Draw stands before "&& written" so that one failed icon does not keep the rest from being
  // drawn.
  for (const char* name : {kRunning, kStarting, kStopped})
    written = Draw(folder / (std::string(name) + ".png"), name) && written;
  return written;
}

MenuBarIcon::MenuBarIcon(const std::filesystem::path& icon_folder) {
  // Shows the stopped icon until the first call of show.
  indicator_ = app_indicator_new_with_path("orvexcore-launcher", kStopped, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           icon_folder.c_str());
  app_indicator_set_title(indicator_, "OrvexCore");
  // A new indicator is passive, which hides it, until it is set active.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

MenuBarIcon::~MenuBarIcon() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

void MenuBarIcon::show(const EngineSupervisor::State& state, GtkWidget* menu) {
  app_indicator_set_icon_full(indicator_, iconName(state), state.label().c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
}

}  // namespace orvex::launcher
