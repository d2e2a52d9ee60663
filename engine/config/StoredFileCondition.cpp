#include "config/StoredFileCondition.h"

void RaiseUnreadableStoredFileCondition(const StoredFile::Read& read, const std::string& condition_id,
                                        SystemEventManager::Category category, const std::string& what,
                                        const std::string& meanwhile) {
  if (read.outcome != StoredFile::Outcome::kUnreadable) return;
  SystemEventManager::Instance().Raise(condition_id, SystemEventManager::Severity::kAlarm, category,
                                       what + " could not be read",
                                       read.damage + ". It is left as it is and not written in this run: " +
                                           meanwhile + "; once it can be read, a restart takes what it holds");
}

void RaiseStoredFileCondition(const StoredFile::Read& read, const std::string& condition_id,
                              SystemEventManager::Category category, const std::string& what,
                              const std::string& extra, const std::string& since) {
  if (!read.needsCondition()) return;
  std::string detail = read.detail(since);
  if (!extra.empty()) detail += ". " + extra;
  SystemEventManager::Instance().Raise(
      condition_id, read.alarm() ? SystemEventManager::Severity::kAlarm : SystemEventManager::Severity::kWarning,
      category, read.title(what), detail);
}
