#pragma once

// Where recordings may be written. A recording's file-path template that is
// relative lies inside the data folder's "recordings" folder; an absolute one
// only inside that folder or a folder the settings allow
// ([system_config] allowed_recording_folders, none by default). ".." never
// leads out, nor does a link: the deepest existing folder of the path, links
// followed, must lie inside one of those folders.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

class RecordingFolders {
 public:
  // recordings: the data folder's "recordings" folder; allowed: absolute
  // folders the settings add.
  RecordingFolders(std::filesystem::path recordings, std::vector<std::filesystem::path> allowed);

  // Why a template cannot be used, or an empty text. The tokens of the
  // template are taken as the plain text they expand to.
  std::string Refusal(const std::string& file_path_template) const;
  // A relative template as a path inside the recordings folder; others as given.
  std::string Resolve(const std::string& file_path_template) const;

  // The folders of the setting's text: absolute paths separated by ";".
  static std::vector<std::filesystem::path> ParseSetting(const std::string& text);

  const std::filesystem::path& recordings() const { return recordings_; }

  // The mode of a recording's files and of the folders made for them: shared
  // with the owner's group (their players, archivers), set exactly whatever
  // the process's file-creation mask. A standby's copies of the recordings
  // take the same modes, so that a take-over leaves the group what it had.
  static constexpr mode_t kFileMode = 0640;
  static constexpr std::filesystem::perms kFolderMode = std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::group_exec;
  // Creates the folder and its missing parents, each made with kFolderMode
  // (folders already there are left as they are).
  static void CreateSharedFolders(const std::filesystem::path& folder);

 private:
  std::filesystem::path recordings_;
  std::vector<std::filesystem::path> allowed_;
};
