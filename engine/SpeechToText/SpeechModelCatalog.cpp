/*
 * Keeps a hand-written table of downloadable speech models and turns it, on first use, into
 * protobuf entries. The rows live in Specs as plain literals; SpeechModelCatalog copies each one
 * field by field and adds up its file sizes, and FindCatalogEntry searches the result by id. Both
 * the table and the built list are function statics, so each is made once, even when threads race
 * for it, and is not changed afterwards. References and pointers handed out therefore stay good
 * while the program runs.
 */
#include "SpeechToText/SpeechModelCatalog.h"

#include <cstdint>

#include "speech_to_text.pb.h"

namespace orvex::stt {

namespace {

using audio_worker::SpeechEngine;
using audio_worker::SpeechModelKind;

// One file to fetch for a model. The name is the one the file gets in the model's folder and may
// differ from the last part of the url: the encoders are published under longer names and listed
// here as encoder.int8.onnx.
struct FileSpec {
  const char* name;
  const char* url;
  // In bytes. The store refuses a received file of another size, so a file that changes at its
  // source needs a new number here.
  std::int64_t size;
  const char* sha256;  // empty when no digest is published for the file
};

// One row of the table. The rows are filled by position, so a new field or a changed order here
// must be carried through every row; two neighbours of one type, such as the two flags, would swap
// without a compile error.
struct EntrySpec {
  const char* model_id;
  const char* display_name;
  SpeechEngine engine;
  SpeechModelKind kind;
  // Language codes, or a lone "*" for a model not tied to a fixed list, as in the multilingual
  // Whisper rows.
  std::vector<const char*> languages;
  bool streaming;
  bool supports_translation;
  std::int64_t memory_bytes;
  // Larger goes with slower, despite the name: the tiny Whisper row has 0.1 and the medium one
  // 1.5.
  float relative_speed;
  const char* license;
  const char* description;
  std::vector<FileSpec> files;
};

// Held in 64 bits so that a row's product is too: 150 * kCatalogMiB is 157286400 bytes, and a row
// of 2048 MiB or more would not fit a 32-bit int.
constexpr std::int64_t kCatalogMiB = 1024 * 1024;
// Short names that keep the rows of the table narrow. W, S and K are engines; T, V and KS are
// kinds.
constexpr auto W = audio_worker::SPEECH_ENGINE_WHISPER;
constexpr auto S = audio_worker::SPEECH_ENGINE_SHERPA_ONNX;
constexpr auto K = audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY;
constexpr auto T = audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION;
constexpr auto V = audio_worker::SPEECH_MODEL_KIND_VAD;
constexpr auto KS = audio_worker::SPEECH_MODEL_KIND_KEYWORD_SPOTTING;

// These have to be macros: the compiler joins only neighbouring string literals, so the arguments
// must be literals as well and a constexpr pointer would not do. The #undef lines after the table
// end their reach there.
#define WHISPER_URL(file) "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/" file
#define SHERPA_URL(package, file) "https://huggingface.co/csukuangfj/" package "/resolve/main/" file

// Package names shared by the files of one model, so that its encoder, decoder, joiner and tokens
// come from the same package.
#define kEn20m "sherpa-onnx-streaming-zipformer-en-20M-2023-02-17"
#define kEn2023 "sherpa-onnx-streaming-zipformer-en-2023-06-26"
#define kZhEn "sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20"
#define kKws "sherpa-onnx-kws-zipformer-gigaspeech-3.3M-2024-01-01"

// Digests are stored only where this build could read the published file;
// the others are empty, so those files are checked by size and the digest
// measured at install is recorded.
const std::vector<EntrySpec>& Specs() {
  // The order here is the order of the catalog. An id must be unique, since the search returns the
  // first match, and must pass SpeechModelStore::ValidModelId, since it becomes the name of the
  // model's folder.
  static const std::vector<EntrySpec> specs = {
      {"whisper-tiny.en-q5_1", "Whisper tiny (English)", W, T, {"en"}, false, false, 150 * kCatalogMiB, 0.1f, "MIT",
       "Smallest Whisper. Runs on a Raspberry Pi 4/5; expect mistakes with names and noisy audio.",
       {{"ggml-tiny.en-q5_1.bin", WHISPER_URL("ggml-tiny.en-q5_1.bin"), 32166155, ""}}},
      {"whisper-base.en-q5_1", "Whisper base (English)", W, T, {"en"}, false, false, 210 * kCatalogMiB, 0.2f, "MIT",
       "Good balance for English on a desktop CPU; usable on a Raspberry Pi 5.",
       {{"ggml-base.en-q5_1.bin", WHISPER_URL("ggml-base.en-q5_1.bin"), 59721011, ""}}},
      {"whisper-small.en-q5_1", "Whisper small (English)", W, T, {"en"}, false, false, 520 * kCatalogMiB, 0.6f, "MIT",
       "Noticeably more accurate English; needs a modern multi-core CPU to keep up.",
       {{"ggml-small.en-q5_1.bin", WHISPER_URL("ggml-small.en-q5_1.bin"), 190098681, ""}}},
      {"whisper-base-q5_1", "Whisper base (multilingual)", W, T, {"*"}, false, true, 210 * kCatalogMiB, 0.2f, "MIT",
       "About 99 languages, with language detection and translation to English. Less accurate than the English-only "
       "base.",
       {{"ggml-base-q5_1.bin", WHISPER_URL("ggml-base-q5_1.bin"), 59707625, ""}}},
      {"whisper-small-q5_1", "Whisper small (multilingual)", W, T, {"*"}, false, true, 520 * kCatalogMiB, 0.6f, "MIT",
       "Multilingual with translation to English; the smallest that handles most languages well.",
       {{"ggml-small-q5_1.bin", WHISPER_URL("ggml-small-q5_1.bin"), 190085487, ""}}},
      {"whisper-medium-q5_0", "Whisper medium (multilingual)", W, T, {"*"}, false, true, 1100 * kCatalogMiB, 1.5f, "MIT",
       "High accuracy in many languages. Needs a fast CPU or a GPU to run live.",
       {{"ggml-medium-q5_0.bin", WHISPER_URL("ggml-medium-q5_0.bin"), 539212467, ""}}},
      {"whisper-large-v3-turbo-q5_0", "Whisper large-v3 turbo (multilingual)", W, T, {"*"}, false, false,
       1300 * kCatalogMiB, 1.2f, "MIT", "Near large-model accuracy at medium speed. Best with a GPU. Does not translate.",
       {{"ggml-large-v3-turbo-q5_0.bin", WHISPER_URL("ggml-large-v3-turbo-q5_0.bin"), 574041195, ""}}},
      {"sherpa-zipformer-en-20m", "Streaming English, small (sherpa-onnx)", S, T, {"en"}, true, false, 120 * kCatalogMiB,
       0.05f, "Apache-2.0",
       "Words appear as they are spoken. Light enough for a Raspberry Pi. Lower case, no punctuation.",
       {{"encoder.int8.onnx", SHERPA_URL(kEn20m, "encoder-epoch-99-avg-1.int8.onnx"), 42845182, ""},
        {"decoder.int8.onnx", SHERPA_URL(kEn20m, "decoder-epoch-99-avg-1.int8.onnx"), 539499, ""},
        {"joiner.int8.onnx", SHERPA_URL(kEn20m, "joiner-epoch-99-avg-1.int8.onnx"), 259572, ""},
        {"tokens.txt", SHERPA_URL(kEn20m, "tokens.txt"), 5048, ""}}},
      {"sherpa-zipformer-en-2023-06-26", "Streaming English (sherpa-onnx)", S, T, {"en"}, true, false, 200 * kCatalogMiB,
       0.1f, "Apache-2.0", "More accurate streaming English, still real time on a desktop CPU.",
       {{"encoder.int8.onnx", SHERPA_URL(kEn2023, "encoder-epoch-99-avg-1-chunk-16-left-128.int8.onnx"), 71083163, ""},
        {"decoder.int8.onnx", SHERPA_URL(kEn2023, "decoder-epoch-99-avg-1-chunk-16-left-128.int8.onnx"), 1307236, ""},
        {"joiner.int8.onnx", SHERPA_URL(kEn2023, "joiner-epoch-99-avg-1-chunk-16-left-128.int8.onnx"), 259335, ""},
        {"tokens.txt", SHERPA_URL(kEn2023, "tokens.txt"), 5048, ""}}},
      {"sherpa-zipformer-zh-en", "Streaming Chinese + English (sherpa-onnx)", S, T, {"zh", "en"}, true, false,
       400 * kCatalogMiB, 0.2f, "Apache-2.0", "Streaming Mandarin and English, including mixed sentences.",
       {{"encoder.int8.onnx", SHERPA_URL(kZhEn, "encoder-epoch-99-avg-1.int8.onnx"), 181895032, ""},
        {"decoder.int8.onnx", SHERPA_URL(kZhEn, "decoder-epoch-99-avg-1.int8.onnx"), 13091040, ""},
        {"joiner.int8.onnx", SHERPA_URL(kZhEn, "joiner-epoch-99-avg-1.int8.onnx"), 3228404, ""},
        {"tokens.txt", SHERPA_URL(kZhEn, "tokens.txt"), 56317, ""}}},
      {"silero-vad", "Silero voice activity detection", S, V, {"*"}, true, false, 20 * kCatalogMiB, 0.01f, "MIT",
       "Finds speech so silence and noise aren't transcribed. Recommended for every transcriber, essential for "
       "Whisper.",
       {{"silero_vad.onnx",
         "https://raw.githubusercontent.com/snakers4/silero-vad/v5.1.2/src/silero_vad/data/silero_vad.onnx", 2327524,
         "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f"}}},
      {"kws-gigaspeech-3.3m", "Keyword spotter, English (sherpa-onnx)", K, KS, {"en"}, true, false, 30 * kCatalogMiB, 0.02f,
       "Apache-2.0",
       "Listens only for your keywords, so it is far lighter and more reliable than transcribing everything. Runs "
       "without a transcription model.",
       {{"encoder.int8.onnx", SHERPA_URL(kKws, "encoder-epoch-12-avg-2-chunk-16-left-64.int8.onnx"), 4807159, ""},
        {"decoder.int8.onnx", SHERPA_URL(kKws, "decoder-epoch-12-avg-2-chunk-16-left-64.int8.onnx"), 277985, ""},
        {"joiner.int8.onnx", SHERPA_URL(kKws, "joiner-epoch-12-avg-2-chunk-16-left-64.int8.onnx"), 163380, ""},
        {"tokens.txt", SHERPA_URL(kKws, "tokens.txt"), 5006, ""},
        {"bpe.vocab", SHERPA_URL(kKws, "bpe.vocab"), 12552, ""}}},
  };
  return specs;
}

#undef kEn20m
#undef kEn2023
#undef kZhEn
#undef kKws
#undef WHISPER_URL
#undef SHERPA_URL

}  // namespace

// Building goes through a lambda so that the finished list can be const: it is filled as a local
// vector and handed over whole.
const std::vector<audio_worker::SpeechModelCatalogEntry>& SpeechModelCatalog() {
  static const std::vector<audio_worker::SpeechModelCatalogEntry> catalog = [] {
    std::vector<audio_worker::SpeechModelCatalogEntry> entries;
    for (const EntrySpec& spec : Specs()) {
      audio_worker::SpeechModelCatalogEntry entry;
      entry.set_model_id(spec.model_id);
      entry.set_display_name(spec.display_name);
      entry.set_engine(spec.engine);
      entry.set_kind(spec.kind);
      for (const char* language : spec.languages) entry.add_languages(language);
      entry.set_streaming(spec.streaming);
      entry.set_supports_translation(spec.supports_translation);
      entry.set_memory_bytes(spec.memory_bytes);
      entry.set_relative_speed(spec.relative_speed);
      entry.set_description(spec.description);
      entry.set_license(spec.license);
      // The download size is summed from the files, so it can't drift from the rows: the keyword
      // spotter's five files give 4807159 + 277985 + 163380 + 5006 + 12552 = 5266082 bytes.
      std::int64_t total = 0;
      for (const FileSpec& file : spec.files) {
        auto* added = entry.add_files();
        added->set_name(file.name);
        added->set_url(file.url);
        added->set_size_bytes(file.size);
        added->set_sha256(file.sha256);
        total += file.size;
      }
      entry.set_download_size_bytes(total);
      entries.push_back(std::move(entry));
    }
    return entries;
  }();
  return catalog;
}

// A plain scan is enough for a list this short. Ids are compared byte by byte, so case matters,
// and the pointer leads into the static list: the caller must not free it.
const audio_worker::SpeechModelCatalogEntry* FindCatalogEntry(const std::string& model_id) {
  for (const auto& entry : SpeechModelCatalog())
    if (entry.model_id() == model_id) return &entry;
  return nullptr;
}

}  // namespace orvex::stt
