#pragma once

// One raised and cleared alarm per concealed source: every faded-out report
// for a source key counts up, every restored report counts down, and the
// alarm is raised on the first and cleared on the last. The callbacks run
// with the alarms' mutex held, so they must not call back into this object.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace orvex {

class ConcealmentAlarms {
 public:
  using RaiseCallback = std::function<void(const std::string& id, const std::string& title, const std::string& detail)>;
  using ClearCallback = std::function<void(const std::string& id)>;

  ConcealmentAlarms(std::string id_prefix, std::string label, RaiseCallback raise, ClearCallback clear);
  ~ConcealmentAlarms();
  ConcealmentAlarms(const ConcealmentAlarms&) = delete;
  ConcealmentAlarms& operator=(const ConcealmentAlarms&) = delete;

  std::string Id(const std::string& source_key) const;
  void FadedOut(const std::string& source_key, const std::string& source_name);
  void Restored(const std::string& source_key);

 private:
  std::string id_prefix_;
  std::string label_;
  RaiseCallback raise_;
  ClearCallback clear_;
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> active_;
};

}  // namespace orvex
