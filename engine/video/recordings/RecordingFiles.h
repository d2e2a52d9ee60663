#pragma once

// The recordings folder of the data folder ("video-recordings"), its free
// space, which file names are recordings, and the stem a recording name gives.

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvex::video::recordings {

// Created with its parents on every call; creation errors are left to the
// writers to report.
std::filesystem::path Folder();
// Bytes available to this process on the folder's volume; -1 when unknown.
std::int64_t FreeBytes(const std::filesystem::path& path);
// Empty for an acceptable recording file name, else why not.
std::string NameRefusal(const std::string& name);
// Letters, digits, '-' and '_' of the name, blanks and dots as one '_',
// at most 80 characters; "recording" when nothing is left.
std::string FileStem(const std::string& name);

}  // namespace orvex::video::recordings
