#pragma once

// Plans, keeps and lists one policy route per local source address: a private
// routing table (27000..27999) with the source's subnet and a default route via
// that subnet's router, and a rule that sends all traffic from the source to
// it. The list is saved in "source_routes.json" of the data folder, a
// StoredFile with its last good generation: a damaged one is replaced by it,
// or refused, with the condition kStoredCondition. On Linux
// the routes are put in place through rtnetlink (RTM_NEWROUTE/RTM_NEWRULE, and
// RTM_DELRULE/RTM_DELROUTE to take them out; nothing runs a command), and a
// reconcile pass every 10 s puts back what someone else removed. On macOS the
// kernel answers from the interface owning the source, so nothing is applied.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/SourceRoute.h"

namespace orvex {

class SourceRouteManager {
 public:
  static constexpr char kStoredCondition[] = "net/stored_source_routes";
  static constexpr std::uint32_t kFirstTable = 27000;
  static constexpr std::uint32_t kLastTable = 27999;
  static constexpr std::uint32_t kRouteProtocol = 167;
  static constexpr std::chrono::seconds kReconcileInterval{10};

  static SourceRouteManager& Instance();

  bool Supported() const;
  bool CanApply(std::string& reason) const;
  // Stores the save path, loads the list and (where routes are applied) starts
  // the reconcile thread, whose first pass puts the saved routes in place.
  void Start(const std::filesystem::path& path);
  // Ends the reconcile loop; the routes stay in place.
  void Stop();
  SourceRoutePlan Plan(const std::string& source, const std::string& gateway);
  SourceRoutePlan Apply(const std::string& source, const std::string& gateway);
  SourceRouteRemoval Remove(const std::string& source);
  std::vector<SourceRoute> List() const;
  void Load();
  bool Save(std::string& error);
  // One reconcile pass: every saved route's routes and rule back in place.
  void Reconcile();
  void ReconcileLoop();

 private:
  SourceRouteManager() = default;
  SourceRoutePlan PlanLocked(const std::string& source, const std::string& gateway);
  void LoadLocked();
  bool SaveLocked(std::string& error);
  // Why nothing is saved over a file that could not be read at the last load.
  std::string UnsavableText() const;

  mutable std::mutex mutex_;  // the save path and the list
  std::filesystem::path path_;
  // The file was there at the last load but could not be read.
  bool unreadable_ = false;
  std::vector<SourceRoute> routes_;

  std::mutex reconcile_mutex_;
  std::condition_variable reconcile_cv_;
  bool stop_ = false;
  std::thread reconcile_thread_;
};

}  // namespace orvex
