#pragma once

// Models installed into a store in a temporary folder, the way a download or
// an upload installs them: files staged, then committed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "speech_to_text.pb.h"
#include "SpeechToText/SpeechModelStore.h"
#include "support/TempFolder.h"

namespace orvex::stt::testing {

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline audio_worker::SpeechModel ModelRecord(const std::string& id, audio_worker::SpeechEngine engine,
                                             audio_worker::SpeechModelKind kind) {
  audio_worker::SpeechModel model;
  model.set_model_id(id);
  model.set_display_name(id);
  model.set_engine(engine);
  model.set_kind(kind);
  return model;
}

// Stages the files (name to bytes) and commits them under the record.
inline void Install(SpeechModelStore& store, audio_worker::SpeechModel model,
                    const std::map<std::string, std::string>& files) {
  const auto staging = store.NewStaging("fixture-" + model.model_id());
  for (const auto& [name, bytes] : files) {
    WriteBytes(staging / name, bytes);
    auto* file = model.add_files();
    file->set_name(name);
  }
  ASSERT_EQ(store.Commit(staging, model, true), "");
}

struct StoreFolder {
  orvex::testing::TempFolder folder;
  std::shared_ptr<SpeechModelStore> store = std::make_shared<SpeechModelStore>(folder.path() / "speech-models");
};

}  // namespace orvex::stt::testing
