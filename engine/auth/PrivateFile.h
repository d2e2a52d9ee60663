#pragma once

// Writes files that hold credentials or trust material: readable and writable
// by the owner only from the moment the file exists, replaced whole through a
// sibling with the suffix ".tmp".

#include <filesystem>
#include <string_view>

namespace orvex {

// Creates "<path>.tmp" with mode 0600 (never through an existing file or
// link), writes the text, flushes it to disk and renames it over the path.
// Returns false, leaving the old file whole, when any step fails.
bool WritePrivateFile(const std::filesystem::path& path, std::string_view text);

}  // namespace orvex
