#pragma once

// The stored link-test reports: one file per test id in a folder (the binary
// LinkTestReport, nothing else), written through a temporary file and a
// rename, with its digest and its previous generation beside it (StoredFile):
// a file damaged on disk is read as its last good generation or kept aside,
// with the condition "link_test/stored_report/<file name>", never as a
// shorter report. The folder keeps the newest reports only. Saves of this
// process run one at a time.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace audio_worker {
class LinkTestReport;
}  // namespace audio_worker

namespace orvex::linktest {

// Empty on success, else the reason. The folder keeps this report and the
// newest keep - 1 of the others.
std::string SaveReport(const std::filesystem::path& folder, const audio_worker::LinkTestReport& report, std::size_t keep);
// Newest first; only test_id's reports when it is not empty; at most limit.
std::vector<audio_worker::LinkTestReport> LoadReports(const std::filesystem::path& folder, std::size_t limit,
                                                      const std::string& test_id);
// Letters, digits and '-' kept, every other byte '_'; "report" when empty; at
// most 100 bytes; then ".pb".
std::string SafeFileName(const std::string& test_id);

}  // namespace orvex::linktest
