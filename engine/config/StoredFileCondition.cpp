#include "config/StoredFileCondition.h"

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
