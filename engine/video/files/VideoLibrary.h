#pragma once

// The video file library: one flat folder of the data folder
// ("video-files") holding the files the engine can play, the rules a library
// file name meets, the space left for uploads and the clean-up of upload part
// files that an engine stopped during an upload left behind. Stateless; any
// thread may call these.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvex::video::library {

// Longest library name, in bytes.
inline constexpr std::size_t kMaxNameBytes = 120;
// Upload part files begin with this; no library name can, as none begins
// with a dot.
inline constexpr char kPartPrefix[] = ".upload-";
// A part file last written longer ago than this was abandoned.
inline constexpr std::chrono::seconds kStaleUploadAge{21600};

// Created with its parents on every call; creation errors are left to later
// file operations.
std::filesystem::path Folder();
// The folder joined with the name; the name is not checked.
std::filesystem::path PathOf(const std::string& name);
// Whether a regular file, its links followed, lies at the path inside the
// folder: a link that leads out of the library is not one of its files, so
// nothing elsewhere on the host is played, listed or deleted through it.
bool IsLibraryFile(const std::filesystem::path& path);
// Whether anything, its links followed, lies at the path inside the folder:
// a file, or a folder or pipe under a file's name, which opening it as a
// video (OpenVideoFile) refuses for what it is.
bool IsLibraryEntry(const std::filesystem::path& path);
// ".mp4", ".m4v", ".mov", ".mkv", ".webm" or ".mk3d", any case, after at
// least one more byte.
bool HasVideoExtension(const std::string& name);
// Why the name can't be a library name; empty when it can.
std::string NameRefusal(const std::string& name);
// Whether the library lists an entry of this name, and deletes it under it:
// one path component of UTF-8 without a NUL, not hidden (part files begin
// with a dot). A file put into the folder by other means keeps the name it
// came with, whatever NameRefusal says of it; one whose name is no UTF-8 (a
// file from a system of another encoding) can't travel in a message, and is
// left out rather than make the whole listing unreadable.
bool ListedName(const std::string& name);
// Bytes available to unprivileged processes on the folder's volume; -1 when
// it can't be read.
std::int64_t FreeBytes();
// Deletes part files last written more than six hours before now.
void RemoveStaleUploads();
void RemoveStaleUploads(std::filesystem::file_time_type now);

}  // namespace orvex::video::library
