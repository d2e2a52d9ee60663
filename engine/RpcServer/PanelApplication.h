#pragma once

// The browser panel application built into the engine: the page and its two
// assets, served whole under the names the page refers to.

namespace orvex::panel_app {

inline constexpr const char* kScriptName = "index-CWOfjlgg.js";
inline constexpr const char* kStylesheetName = "index-7FLyJzT7.css";

inline constexpr const char* kPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Orvex Core</title>"
    "<script type=\"module\" src=\"/assets/index-CWOfjlgg.js\"></script>"
    "<link rel=\"stylesheet\" href=\"/assets/index-7FLyJzT7.css\"></head><body><main id=\"app\"></main></body></html>";
inline constexpr const char* kScript =
    "const app=document.getElementById('app');"
    "fetch('/config',{cache:'no-store'}).then(r=>r.json()).then(c=>{"
    "const p=document.createElement('p');p.textContent='Orvex Core '+c.coreVersion;app.append(p);});\n";
inline constexpr const char* kStylesheet = "body{font-family:system-ui,sans-serif;margin:2rem}\n";

}  // namespace orvex::panel_app
