#pragma once

#include <string>
#include <vector>

namespace audio_worker {
class SpeechModelCatalogEntry;
}

namespace orvex::stt {

// The built-in list of models offered for download by name, in catalog order;
// built once, kept for the life of the process.
const std::vector<audio_worker::SpeechModelCatalogEntry>& SpeechModelCatalog();
// The entry of that exact id, or null.
const audio_worker::SpeechModelCatalogEntry* FindCatalogEntry(const std::string& model_id);

}  // namespace orvex::stt
