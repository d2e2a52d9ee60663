/*
 * Keeps a process-wide table from folder and base name to the owner holding it and how many claims
 * that owner has there. Constructing a claim adds to the count, a move hands it over unchanged,
 * and Release takes it back, erasing the entry at zero. One mutex guards every access to the
 * table.
 */
#include "SpeechToText/TranscriptNameClaim.h"

#include <map>
#include <mutex>
#include <utility>

#include "logging/Log.h"

namespace orvex::stt {

namespace {

namespace fs = std::filesystem;

struct Holder {
  std::uint32_t owner = 0;
  std::size_t claims = 0;  // live claims of the owner on the name
};

std::mutex& TableMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, Holder>& Table() {
  static std::map<std::string, Holder> table;
  return table;
}

// The folder is normalized as text only, so "a/./b" and "a/b" give one key, but symbolic links are
// not resolved.
std::string KeyOf(const fs::path& directory, const std::string& base) {
  return directory.lexically_normal().generic_string() + "/" + base;
}

}  // namespace

TranscriptNameClaim::TranscriptNameClaim(const fs::path& directory, const std::string& base, std::uint32_t owner,
                                         const std::string& display_name) {
  std::lock_guard hold(TableMutex());
  std::string own = base;
  for (;;) {
    // With "Stage" held by owner 3, owner 7 tries "Stage-7", then "Stage-7-7" if another owner
    // holds that too.
    const auto [holder, made] = Table().try_emplace(KeyOf(directory, own), Holder{owner, 0});
    if (made || holder->second.owner == owner) {
      ++holder->second.claims;
      key_ = holder->first;
      break;
    }
    own += "-" + std::to_string(owner);
  }
  name_ = own;
  if (own != base) {
    // at() finds the base entry because the lock has been held since the loop met it.
    LOG(WARNING) << "The transcripts of '" << display_name << "' (" << owner << ") in " << directory.string()
                 << " are named " << own << ": " << base << " there names those of "
                 << Table().at(KeyOf(directory, base)).owner;
  }
}

TranscriptNameClaim::~TranscriptNameClaim() { Release(); }

TranscriptNameClaim::TranscriptNameClaim(TranscriptNameClaim&& other) noexcept
    : key_(std::exchange(other.key_, {})), name_(std::exchange(other.name_, {})) {}

TranscriptNameClaim& TranscriptNameClaim::operator=(TranscriptNameClaim&& other) noexcept {
  if (this != &other) {
    Release();
    key_ = std::exchange(other.key_, {});
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

std::size_t TranscriptNameClaim::HeldNames() {
  std::lock_guard hold(TableMutex());
  return Table().size();
}

void TranscriptNameClaim::Release() {
  // A held key contains "/", so an empty one means nothing to give back.
  if (key_.empty()) return;
  {
    std::lock_guard hold(TableMutex());
    const auto found = Table().find(key_);
    if (found != Table().end() && --found->second.claims == 0) Table().erase(found);
  }
  key_.clear();
  name_.clear();
}

}  // namespace orvex::stt
