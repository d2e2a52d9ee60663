#pragma once

#include <iosfwd>
#include <string>

#include "audio_devices/AudioBackend.h"
#include "cli/CommandLine.h"

// The one-shot tools of the command line. Each runs on the main thread, writes
// its result as plain text to the output stream (problems of the tool itself to
// the error stream), never changes the data folder and returns the exit code.
namespace orvex::cli {

// Quiets the log for the tool, then runs the tool of the action; 2 for an
// action that is not a tool.
int RunTool(const Parsed& parsed, std::ostream& out, std::ostream& err);

// Sets the minimum log level and the standard-error threshold to the
// "--log-level" given, else to ERROR, so that a tool's output stays its own.
void QuietLogging(const Parsed& parsed);

// "--list-audio-devices": the devices of the configured audio provider; 1 when
// the back end cannot be opened. The factory opens the back end (the real
// audio library unless a test gives another).
int ListAudioDevices(std::ostream& out, std::ostream& err);
int ListAudioDevices(std::ostream& out, std::ostream& err,
                     const orvex::audio_devices::AudioBackendFactory& open_backend);

}  // namespace orvex::cli
