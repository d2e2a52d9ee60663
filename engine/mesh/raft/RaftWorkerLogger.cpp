/*
 * Picks one engine log severity for each consensus library message, its text overriding its level.
 */
#include "mesh/raft/RaftWorkerLogger.h"

#include "logging/Log.h"

void RaftWorkerLogger::put_details(int level, const std::string& message) const {
  // A failed header read is noise only when it also says "End of file"; other read failures keep
  // their level.
  const bool noise = message.find("receive a incoming rpc connection") != std::string::npos ||
                     message.find("got connection from") != std::string::npos ||
                     (message.find("failed to read rpc header") != std::string::npos &&
                      message.find("End of file") != std::string::npos);
  if (noise || level > 4) {
    VLOG(1) << "[NuRaft] " << message;
  } else if (level <= 2) {
    // A level of 0 or below lands here too.
    LOG(ERROR) << "[NuRaft] " << message;
  } else if (level == 3) {
    LOG(WARNING) << "[NuRaft] " << message;
  } else {
    LOG(INFO) << "[NuRaft] " << message;
  }
}
