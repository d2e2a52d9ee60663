#pragma once

// The browser panel application built into the engine (panel-web/): the page
// and its two assets, served whole under the names the page refers to. The
// asset names carry a hash of their content, made when the engine is built.

#include <string_view>

namespace orvex::panel_app {

extern const std::string_view kScriptName;
extern const std::string_view kStylesheetName;
extern const std::string_view kPage;
extern const std::string_view kScript;
extern const std::string_view kStylesheet;

}  // namespace orvex::panel_app
