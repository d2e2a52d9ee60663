// The store of installed speech models: id and file-name rules, listing from
// disk, installing staged files with their checks, deletion, free space and
// digests (judged by sha256sum).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "speech_to_text.pb.h"
#include "SpeechToText/SpeechModelCatalog.h"
#include "SpeechToText/SpeechModelFixtures.h"
#include "SpeechToText/SpeechModelStore.h"
#include "support/ShellCommand.h"

namespace speech_model_store_test {

namespace fs = std::filesystem;
using orvex::stt::SpeechModelStore;
using orvex::stt::testing::Install;
using orvex::stt::testing::ModelRecord;
using orvex::stt::testing::StoreFolder;
using orvex::stt::testing::WriteBytes;

TEST(SpeechModelStoreTest, ModelIdsFollowTheRule) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {{"", false},           {std::string(100, 'a'), true}, {std::string(101, 'a'), false},
               {"-x", false},         {".x", false},                 {"whisper-base.en-q5_1", true},
               {"a_b", true},         {"a b", false},                {"a/b", false},
               {"caf\xc3\xa9", false}, {"x-.", true}};
  for (const auto& c : cases) EXPECT_EQ(SpeechModelStore::ValidModelId(c.id), c.valid) << c.id;
}

TEST(SpeechModelStoreTest, FileNamesAreSafeRelativePathsStoredNormalised) {
  const struct {
    std::string name;
    bool valid;
    std::string stored;
  } cases[] = {{"encoder.int8.onnx", true, "encoder.int8.onnx"},
               {"sub/dir/file.bin", true, "sub/dir/file.bin"},
               {"./x.bin", true, "x.bin"},
               {"sub/.hidden", true, "sub/.hidden"},
               {".hidden", false, ""},
               {"model.json", false, ""},
               {"../x", false, ""},
               {"a/../../x", false, ""},
               {"/abs", false, ""},
               {"", false, ""},
               {"c:x", false, ""},
               {"a\\b", false, ""}};
  for (const auto& c : cases) {
    std::string stored;
    EXPECT_EQ(SpeechModelStore::SafeFileName(c.name, &stored), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(stored, c.stored) << c.name;
    }
  }
}

TEST(SpeechModelStoreTest, DigestsAreThoseOfSha256sum) {
  orvex::testing::TempFolder folder;
  const fs::path file = folder.path() / "three-mib.bin";
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 7);
  WriteBytes(file, bytes);
  const auto sum = orvex::testing::RunShellCommand("/usr/bin/sha256sum " + orvex::testing::ShellQuoted(file.string()));
  ASSERT_EQ(sum.code, 0);
  std::string error;
  EXPECT_EQ(SpeechModelStore::Sha256File(file, &error), sum.out.substr(0, 64));
  EXPECT_EQ(SpeechModelStore::Sha256File(folder.path() / "none", &error), "");
  EXPECT_EQ(error, "could not read " + (folder.path() / "none").string());
}

TEST(SpeechModelStoreTest, ListsWhatIsOnDisk) {
  StoreFolder s;
  Install(*s.store, ModelRecord("b-model", audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
          {{"ggml.bin", "lmgg"}});
  // Without metadata; with metadata naming another id; with two files gone.
  fs::create_directories(s.store->Folder("c-bare"));
  Install(*s.store, ModelRecord("a-named", audio_worker::SPEECH_ENGINE_SHERPA_ONNX, audio_worker::SPEECH_MODEL_KIND_VAD),
          {{"v.onnx", "x"}});
  {
    std::ifstream in(s.store->Folder("a-named") / "model.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text.replace(text.find("\"model_id\": \"a-named\""), 21, "\"model_id\": \"z-other\"");
    std::ofstream(s.store->Folder("a-named") / "model.json") << text;
  }
  Install(*s.store, ModelRecord("d-gone", audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
          {{"one", "1"}, {"two", "2"}, {"three", "3"}});
  fs::remove(s.store->Folder("d-gone") / "three");
  fs::remove(s.store->Folder("d-gone") / "two");
  fs::create_directories(s.store->root() / "-stray");

  const auto models = s.store->List();
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].model_id(), "a-named");
  EXPECT_EQ(models[0].state(), audio_worker::SPEECH_MODEL_STATE_READY);
  EXPECT_EQ(models[1].model_id(), "b-model");
  EXPECT_EQ(models[1].files(0).sha256().size(), 64u);
  EXPECT_EQ(models[2].model_id(), "c-bare");
  EXPECT_EQ(models[2].display_name(), "c-bare");
  EXPECT_EQ(models[2].state(), audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE);
  EXPECT_EQ(models[2].error(), "model.json is missing or unreadable");
  EXPECT_EQ(models[3].error(), "missing file three");  // the first in list order ("one", "three", "two")
  EXPECT_TRUE(s.store->Get("b-model").has_value());
  EXPECT_FALSE(s.store->Get("B-model").has_value());
  EXPECT_TRUE(s.store->Exists("c-bare"));
  EXPECT_FALSE(s.store->Exists(".staging"));
}

TEST(SpeechModelStoreTest, MetadataIsSortedIndentedAndReadsBack) {
  auto model = ModelRecord("m", audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION);
  model.set_display_name("Caf\xc3\xa9");
  model.add_languages("en");
  model.set_state(audio_worker::SPEECH_MODEL_STATE_FAILED);
  model.add_used_by(4);
  const std::string text = SpeechModelStore::MetadataJson(model);
  EXPECT_EQ(text.rfind("{\n  \"display_name\": \"Caf\xc3\xa9\",\n  \"engine\": 2,\n  \"files\": [],\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"files\": [],"), std::string::npos);
  EXPECT_EQ(text.find("state"), std::string::npos);
  EXPECT_EQ(text.find("used_by"), std::string::npos);
  audio_worker::SpeechModel back;
  ASSERT_TRUE(SpeechModelStore::ParseMetadata(text, &back));
  EXPECT_EQ(back.display_name(), "Caf\xc3\xa9");
  EXPECT_EQ(back.languages(0), "en");
  EXPECT_FALSE(SpeechModelStore::ParseMetadata("[1]", &back));
  EXPECT_FALSE(SpeechModelStore::ParseMetadata("{\"engine\": \"two\"}", &back));
  // A record written with one file listed twice reads back with it once,
  // and the model's size counts it once.
  auto twice = ModelRecord("t", audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION);
  for (const char* name : {"a.bin", "./a.bin"}) {
    auto* file = twice.add_files();
    file->set_name(name);
    file->set_size_bytes(3);
  }
  twice.set_size_bytes(6);
  ASSERT_TRUE(SpeechModelStore::ParseMetadata(SpeechModelStore::MetadataJson(twice), &back));
  ASSERT_EQ(back.files_size(), 1);
  EXPECT_EQ(back.files(0).name(), "a.bin");
  EXPECT_EQ(back.size_bytes(), 3);
}

TEST(SpeechModelStoreTest, CommitRefusesWithItsTexts) {
  StoreFolder s;
  Install(*s.store, ModelRecord("installed", audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
          {{"f", "old"}});
  const struct {
    std::string id;
    std::string listed;
    std::int64_t size;
    std::string sha256;
    bool overwrite;
    std::string expected;
  } cases[] = {
      {"bad id", "f", 0, "", false, "invalid model id: bad id"},
      {"m", "model.json", 0, "", false, "refused file name: model.json"},
      {"m", "../f", 0, "", false, "refused file name: ../f"},
      {"m", "absent", 0, "", false, "missing file absent"},
      {"m", "f", 5, "", false, "f is 4 bytes, expected 5"},
      {"m", "f", 4, std::string(64, '0'), false, "f does not match its SHA-256; it was corrupted or changed"},
      {"installed", "f", 0, "", false, "a model called installed is already installed"},
  };
  for (const auto& c : cases) {
    const auto staging = s.store->NewStaging("case");
    WriteBytes(staging / "f", "data");
    auto model = ModelRecord(c.id, audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION);
    auto* file = model.add_files();
    file->set_name(c.listed);
    file->set_size_bytes(c.size);
    file->set_sha256(c.sha256);
    EXPECT_EQ(s.store->Commit(staging, model, c.overwrite), c.expected);
    EXPECT_TRUE(fs::exists(staging)) << "the caller removes the staging folder";
    fs::remove_all(staging);
  }
  EXPECT_EQ(s.store->Get("installed")->files(0).size_bytes(), 3);  // untouched
  // One file listed twice, the second time under a name that normalises to it.
  {
    const auto staging = s.store->NewStaging("twice");
    WriteBytes(staging / "f", "data");
    auto model = ModelRecord("m", audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION);
    model.add_files()->set_name("f");
    model.add_files()->set_name("./f");
    EXPECT_EQ(s.store->Commit(staging, model, false), "the model lists f twice");
    fs::remove_all(staging);
  }

  // Nothing listed: every regular file below the staging folder, by relative name.
  const auto staging = s.store->NewStaging("walk");
  EXPECT_EQ(s.store->Commit(staging, ModelRecord("empty", {}, {}), false), "no files were received");
  WriteBytes(staging / "a.bin", "a");
  WriteBytes(staging / "sub/b.bin", "bb");
  ASSERT_EQ(s.store->Commit(staging, ModelRecord("walked", {}, {}), false), "");
  const auto walked = s.store->Get("walked");
  ASSERT_EQ(walked->files_size(), 2);
  EXPECT_EQ(walked->files(1).name(), "sub/b.bin");
  EXPECT_EQ(walked->size_bytes(), 3);
  EXPECT_GT(walked->installed_unix_ms(), 0);
  // Files received beside those listed join the record after them.
  const auto more = s.store->NewStaging("more");
  WriteBytes(more / "a.bin", "a");
  WriteBytes(more / "sub/b.bin", "bb");
  auto listed = ModelRecord("listed", {}, {});
  listed.add_files()->set_name("./a.bin");
  ASSERT_EQ(s.store->Commit(more, listed, false), "");
  const auto installed = s.store->Get("listed");
  ASSERT_EQ(installed->files_size(), 2);
  EXPECT_EQ(installed->files(0).name(), "a.bin");
  EXPECT_EQ(installed->files(1).name(), "sub/b.bin");
  EXPECT_EQ(installed->size_bytes(), 3);
}

// Replacing a model moves the old one aside first: when the new folder cannot
// be renamed into place, the old model is put back.
TEST(SpeechModelStoreTest, AFailedReplacementKeepsTheInstalledModel) {
  StoreFolder s;
  Install(*s.store, ModelRecord("kept", audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
          {{"f", "old"}});
  const auto staging = s.store->NewStaging("replace");
  WriteBytes(staging / "f", "new");
  s.store->SetRenameForTesting([&staging](const fs::path& from, const fs::path& to, std::error_code& error) {
    if (from == staging) {
      error = std::make_error_code(std::errc::io_error);
      return;
    }
    fs::rename(from, to, error);
  });
  auto model = ModelRecord("kept", audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION);
  model.add_files()->set_name("f");
  EXPECT_EQ(s.store->Commit(staging, model, true),
            "could not install kept: " + std::make_error_code(std::errc::io_error).message());
  const auto kept = s.store->Get("kept");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->state(), audio_worker::SPEECH_MODEL_STATE_READY);
  EXPECT_EQ(kept->files(0).size_bytes(), 3);
  EXPECT_EQ(s.store->List().size(), 1u);

  s.store->SetRenameForTesting([](const fs::path& from, const fs::path& to, std::error_code& error) {
    fs::rename(from, to, error);
  });
  ASSERT_EQ(s.store->Commit(staging, model, true), "");
  EXPECT_EQ(s.store->Get("kept")->files(0).size_bytes(), 3);
  EXPECT_EQ(orvex::testing::ReadWholeFile((s.store->Folder("kept") / "f").string()), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(s.store->root()), fs::directory_iterator()), 2)
      << "the model and the staging root, nothing aside";
}

TEST(SpeechModelStoreTest, DeleteAndFreeSpace) {
  StoreFolder s;
  EXPECT_EQ(s.store->Delete("-x"), "invalid model id");
  EXPECT_EQ(s.store->Delete("absent"), "no model called absent");
  Install(*s.store, ModelRecord("gone", {}, {}), {{"f", "x"}});
  EXPECT_EQ(s.store->Delete("gone"), "");
  EXPECT_FALSE(s.store->Exists("gone"));
  const SpeechModelStore deep(s.folder.path() / "not" / "yet" / "there");
  EXPECT_GT(deep.FreeBytes(), 0);
  EXPECT_EQ(deep.List().size(), 0u);
}

TEST(SpeechModelStoreTest, RecordsFromCustomModelsAndTheCatalog) {
  audio_worker::CustomSpeechModel custom;
  custom.set_model_id("c");
  custom.set_kind(audio_worker::SPEECH_MODEL_KIND_UNKNOWN);
  const auto from_custom = SpeechModelStore::FromCustom(custom, false);
  EXPECT_EQ(from_custom.display_name(), "c");
  EXPECT_EQ(from_custom.kind(), audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION);

  const auto& catalog = orvex::stt::SpeechModelCatalog();
  ASSERT_EQ(catalog.size(), 12u);
  const auto* entry = orvex::stt::FindCatalogEntry("whisper-base.en-q5_1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry, &catalog[1]);
  EXPECT_EQ(orvex::stt::FindCatalogEntry("Whisper-base.en-q5_1"), nullptr);
  EXPECT_EQ(orvex::stt::FindCatalogEntry(""), nullptr);
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const int files = catalog[i].files_size();
    EXPECT_EQ(files, i >= 7 && i <= 9 ? 4 : i == 11 ? 5 : 1) << catalog[i].model_id();
    std::int64_t total = 0;
    for (const auto& file : catalog[i].files()) total += file.size_bytes();
    EXPECT_EQ(catalog[i].download_size_bytes(), total);
  }
  EXPECT_EQ(catalog[9].download_size_bytes(), 181895032 + 13091040 + 3228404 + 56317);
  const auto record = SpeechModelStore::FromCatalog(catalog[10]);
  EXPECT_TRUE(record.from_catalog());
  EXPECT_EQ(record.size_bytes(), 0);
  EXPECT_EQ(record.files(0).sha256().size(), 64u);
}

}  // namespace speech_model_store_test
