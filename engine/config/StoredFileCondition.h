#pragma once

#include <string>

#include "events/SystemEventManager.h"
#include "system/StoredFile.h"

// Raises what a read of a stored file found as the store's condition: a
// WARNING when the last good generation replaced a damaged file, an ALARM when
// the engine started without what the file held. Nothing when the read found
// nothing to say; the condition then stays as it is.
//   what: the store in words ("The stored configuration"); extra: a sentence
//   the store adds to the detail (empty for none); since: what the store took
//   beyond the good generation it started with (empty for nothing).
void RaiseStoredFileCondition(const StoredFile::Read& read, const std::string& condition_id,
                              SystemEventManager::Category category, const std::string& what,
                              const std::string& extra = {}, const std::string& since = {});

// For a store that leaves a file it could not read (kUnreadable) as it is
// and writes nothing over it in this run: an ALARM naming why, with the
// store's own sentence on what that means for it. Nothing for any other read.
void RaiseUnreadableStoredFileCondition(const StoredFile::Read& read, const std::string& condition_id,
                                        SystemEventManager::Category category, const std::string& what,
                                        const std::string& meanwhile);
