/*
 * Arms the stream's first write in the constructor body, after the sampler member has already
 * taken its baseline.
 */
#include "RpcServer/system/SystemInfoStreamer.h"

SystemInfoStreamer::SystemInfoStreamer() : AlarmWriteReactor("Failed to write system info") { Begin(kFirstDelay); }
