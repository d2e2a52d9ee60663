#pragma once

// Installed-model records and files for the factory tests.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "speech_to_text.pb.h"

namespace orvex::stt::testing {

inline audio_worker::SpeechModel Model(int engine, int kind, const std::vector<std::string>& files = {}) {
  audio_worker::SpeechModel model;
  model.set_model_id("model-1");
  model.set_engine(static_cast<audio_worker::SpeechEngine>(engine));
  model.set_kind(static_cast<audio_worker::SpeechModelKind>(kind));
  for (const auto& name : files) model.add_files()->set_name(name);
  return model;
}

// Writes the file (and its folders).
inline void Touch(const std::filesystem::path& path, const std::string& content = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace orvex::stt::testing
