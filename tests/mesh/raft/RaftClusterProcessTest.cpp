// Raft nodes as separate processes, each in its own network namespace on one
// segment, their Raft ports on the namespace addresses, cut off from one
// another with nftables: elections, minorities, rejoins, repair by log and by
// snapshot (a new member's larger than one message between cores, too),
// membership changes, restarts of the whole cluster, commits through a
// follower, 32 callers committing while a follower is killed and restarted,
// how long a mesh of two or three is without a leader after one goes, and
// the Raft port's mutual TLS and member check.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/NamespaceHub.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

using orvex::testing::TempFolder;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRaftPort = 7100;
// The engine's election time-out (1000 ms) with a shorter heartbeat: on a
// busy host a synced append can take a few hundred milliseconds, so anything
// shorter makes a table of scenarios elect new leaders it does not expect.
const std::vector<std::string> kTiming = {"--election", "1000", "--heartbeat", "150"};

std::string Endpoint(int host) { return NamespaceHub::Address(host) + ":" + std::to_string(kRaftPort); }

// One raft_node process inside a host namespace, driven line by line.
class NodeProcess {
 public:
  NodeProcess(const NamespaceHub& hub, int host, const std::vector<std::string>& args, const std::string& log) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!hub.Enter(host)) ::_exit(125);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      std::vector<std::string> argv_text{RAFT_NODE_PATH};
      argv_text.insert(argv_text.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_text) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(RAFT_NODE_PATH, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~NodeProcess() { Kill(); }

  bool Started() { return ReadLine(std::chrono::seconds(10)) == "started"; }

  // Sends the command and answers the line that replies to it (which starts
  // with the command's word): the reply to a command sent before, which may
  // come first, is kept for Reply.
  std::string Ask(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (!Send(command)) return {};
    const std::string word = command.substr(0, command.find(' '));
    const auto end = Clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      std::string line = ReadLine(left);
      if (line.empty() || line.substr(0, line.find(' ')) == word) return line;
      unasked_.push_back(std::move(line));
    }
  }
  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    return in_ >= 0 && ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The reply to a command sent with Send.
  std::string Reply() {
    if (unasked_.empty()) return ReadLine(std::chrono::seconds(15));
    std::string line = std::move(unasked_.front());
    unasked_.pop_front();
    return line;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }
  bool alive() const { return pid_ > 0; }

 private:
  std::string ReadLine(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
      // Only what came since the last look is searched: a line may be long
      // (the state of a large mesh).
      const auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || out_ < 0) return {};
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  // How much of buffer_ holds no line end.
  std::size_t scanned_ = 0;
  std::deque<std::string> unasked_;
};

struct Status {
  int leader = 0;
  bool self = false;
  std::uint64_t term = 0;
  std::uint64_t commit = 0;
  std::string members;
};

Status ParseStatus(const std::string& line) {
  Status status;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    if (key == "leader") status.leader = std::stoi(value);
    if (key == "self") status.self = value == "1";
    if (key == "term") status.term = std::stoull(value);
    if (key == "commit") status.commit = std::stoull(value);
    if (key == "members") status.members = value;
  }
  return status;
}

class Cluster {
 public:
  // The arguments a node adds to the common ones, by its host.
  using HostArgs = std::function<std::vector<std::string>(int host)>;

  Cluster(const NamespaceHub& hub, std::vector<std::string> extra = {}) : hub_(hub), extra_(std::move(extra)) {}
  Cluster(const NamespaceHub& hub, HostArgs per_host) : hub_(hub), per_host_(std::move(per_host)) {}

  bool Start(int host) {
    std::vector<std::string> args = {std::to_string(host + 1), Endpoint(host), std::to_string(kRaftPort),
                                     Folder(host)};
    args.insert(args.end(), kTiming.begin(), kTiming.end());
    args.insert(args.end(), extra_.begin(), extra_.end());
    if (per_host_) {
      const auto more = per_host_(host);
      args.insert(args.end(), more.begin(), more.end());
    }
    nodes_[host] = std::make_unique<NodeProcess>(hub_, host, args, folder_.file("node" + std::to_string(host) + ".log"));
    return nodes_[host]->Started();
  }
  std::string Folder(int host) const { return folder_.file("raft" + std::to_string(host)); }

  // Starts n nodes; node 0 leads itself and adds the others one by one.
  bool Form(int n) {
    for (int host = 0; host < n; ++host) {
      if (!Start(host)) {
        std::cerr << "host " << host << " did not start; its log ends:\n" << LogTail(host) << "\n";
        return false;
      }
    }
    if (!WaitUntil([&] { return ParseStatus(Ask(0, "status")).self; })) {
      std::cerr << "host 0 never led itself: " << Ask(0, "status") << "; its log ends:\n" << LogTail(0) << "\n";
      return false;
    }
    for (int host = 1; host < n; ++host) {
      // Asked again while it answers busy (2), as the membership does: the
      // add is done once the new core holds its vote, which a loaded host may
      // store after the add's own wait.
      std::string reply;
      WaitUntil([&] {
        reply = Ask(0, "add " + std::to_string(host + 1) + " " + Endpoint(host));
        return reply != "add 2";
      });
      if (reply != "add 0") {
        std::cerr << "adding host " << host << " answered \"" << reply << "\"; host 0's log ends:\n"
                  << LogTail(0) << "\nhost " << host << "'s log ends:\n" << LogTail(host) << "\n";
        return false;
      }
    }
    return WaitUntil([&] {
      for (int host = 0; host < n; ++host) {
        if (ParseStatus(Ask(host, "status")).leader != 1) return false;
      }
      return true;
    });
  }

  std::string Ask(int host, const std::string& command) {
    return nodes_.contains(host) && nodes_[host]->alive() ? nodes_[host]->Ask(command) : std::string();
  }
  Status StatusOf(int host) { return ParseStatus(Ask(host, "status")); }
  NodeProcess& Node(int host) { return *nodes_[host]; }
  void Kill(int host) { nodes_[host]->Kill(); }

  // The host that leads, seen by itself, among the living ones outside except.
  int Leader(const std::set<int>& except = {}) {
    for (auto& [host, node] : nodes_) {
      if (except.contains(host) || !node->alive()) continue;
      if (StatusOf(host).self) return host;
    }
    return -1;
  }
  int WaitLeader(const std::set<int>& except = {}) {
    int leader = -1;
    WaitUntil([&] { return (leader = Leader(except)) >= 0; });
    return leader;
  }
  // The mesh state of every listed host is the same.
  // On a mismatch, says what each host holds, so that a lagging host and a
  // diverged one can be told apart.
  bool SameState(const std::vector<int>& hosts) {
    const bool same = WaitUntil([&] {
      std::set<std::string> states;
      for (int host : hosts) states.insert(Ask(host, "state"));
      return states.size() == 1 && !states.begin()->empty();
    });
    if (!same) {
      for (int host : hosts) {
        std::cerr << "host " << host << ": " << Ask(host, "status") << ", state of " << Ask(host, "state").size()
                  << " characters; its log ends:\n" << LogTail(host) << "\n";
      }
    }
    return same;
  }
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  // Commits through whichever host leads, as a client does: a leader that
  // lost its place to a new election while the change was in flight answers
  // an error, and the change is asked of the new leader. Gives the last reply.
  std::string CommitAtLeader(const std::string& change) {
    std::string reply;
    WaitUntil([&] {
      const int leader = WaitLeader();
      reply = leader >= 0 ? Ask(leader, "commit " + change) : "no leader";
      return reply.rfind("commit ok ", 0) == 0;
    });
    return reply;
  }
  // The last dozen lines of a host's log.
  std::string LogTail(int host) const {
    const std::string log = Log(host);
    std::size_t from = log.size();
    for (int lines = 0; lines < 12 && from > 0 && from != std::string::npos; ++lines) from = log.rfind('\n', from - 1);
    return log.substr(from == std::string::npos ? 0 : from);
  }
  std::string Log(int host) const { return orvex::testing::ReadWholeFile(folder_.file("node" + std::to_string(host) + ".log")); }

 private:
  const NamespaceHub& hub_;
  std::vector<std::string> extra_;
  HostArgs per_host_;
  TempFolder folder_;
  std::map<int, std::unique_ptr<NodeProcess>> nodes_;
};

bool CommitOk(const std::string& reply) { return reply.rfind("commit ok ", 0) == 0; }
std::uint64_t CommitIndex(const std::string& reply) {
  return CommitOk(reply) ? std::stoull(reply.substr(10)) : 0;
}

struct Scenario {
  const char* name;
  int nodes;
  std::vector<std::string> extra;
  std::function<void(Cluster&, const NamespaceHub&)> run;
};

TEST(RaftClusterProcesses, ScenariosOfPartitionsKillsAndChanges) {
  const std::vector<Scenario> scenarios = {
      {"election after the leader is killed", 3, {},
       [](Cluster& c, const NamespaceHub&) {
         const std::uint64_t term = c.StatusOf(0).term;
         ASSERT_TRUE(CommitOk(c.Ask(0, "commit 1 before")));
         c.Kill(0);
         const int leader = c.WaitLeader({0});
         ASSERT_GE(leader, 1);
         EXPECT_GT(c.StatusOf(leader).term, term);
         EXPECT_TRUE(CommitOk(c.Ask(leader, "commit 1 after")));
         EXPECT_TRUE(c.SameState({1, 2}));
       }},
      {"a change asked while no leader can be chosen waits for one", 3, {},
       [](Cluster& c, const NamespaceHub&) {
         c.Kill(0);
         c.Kill(2);
         ASSERT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(1).leader == 0; }));
         // Alone, host 1 can choose no leader: its change waits, and is
         // committed once host 2 is back and the two choose one.
         ASSERT_TRUE(c.Node(1).Send("commit 2 while alone"));
         ASSERT_TRUE(c.Start(2));
         const std::string waited = c.Node(1).Reply();
         EXPECT_TRUE(CommitOk(waited)) << waited;
         EXPECT_TRUE(c.SameState({1, 2}));
         // With no leader for the whole wait, the change is refused as before.
         c.Kill(2);
         ASSERT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(1).leader == 0; }));
         EXPECT_EQ(c.Ask(1, "commit 2 alone again"),
                   "commit error the mesh has no leader (this core may be cut off from the others)");
       }},
      {"a minority cannot commit", 3, {},
       [](Cluster& c, const NamespaceHub& hub) {
         ASSERT_TRUE(hub.Cut(2));
         ASSERT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(2).leader == 0; }));
         EXPECT_FALSE(CommitOk(c.Ask(2, "commit 3 alone")));
         EXPECT_TRUE(CommitOk(c.Ask(0, "commit 1 majority")));
         // A cut-off leader cannot commit either, and steps down.
         ASSERT_TRUE(hub.Heal(2));
         ASSERT_TRUE(c.SameState({0, 1, 2}));
         ASSERT_TRUE(hub.Cut(0));
         EXPECT_FALSE(CommitOk(c.Ask(0, "commit 1 lost")));
         const int leader = c.WaitLeader({0});
         ASSERT_GE(leader, 1);
         EXPECT_TRUE(CommitOk(c.Ask(leader, "commit 2 new leader")));
       }},
      {"a cut-off node rejoins, leader and term kept", 3, {},
       [](Cluster& c, const NamespaceHub& hub) {
         const Status before = c.StatusOf(0);
         ASSERT_TRUE(hub.Cut(2));
         std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // three election timeouts
         ASSERT_TRUE(hub.Heal(2));
         ASSERT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(2).leader == 1; }));
         const Status after = c.StatusOf(0);
         EXPECT_TRUE(after.self);
         EXPECT_EQ(after.term, before.term);
       }},
      {"a laggard repaired by log", 3, {},
       [](Cluster& c, const NamespaceHub& hub) {
         ASSERT_TRUE(hub.Cut(1));
         for (int k = 0; k < 5; ++k) ASSERT_TRUE(CommitOk(c.Ask(0, "commit " + std::to_string(k + 1) + " lag")));
         ASSERT_TRUE(hub.Heal(1));
         EXPECT_TRUE(c.SameState({0, 1, 2}));
         EXPECT_FALSE(std::filesystem::exists(c.Folder(1) + "/snapshot.bin"));
       }},
      {"snapshot to a new member", 3, {"--snapshot", "8", "--trailing", "2"},
       [](Cluster& c, const NamespaceHub&) {
         for (int k = 0; k < 30; ++k) {
           const std::string reply = c.CommitAtLeader(std::to_string(k % 7 + 1) + " s" + std::to_string(k));
           ASSERT_TRUE(CommitOk(reply)) << reply;
         }
         ASSERT_TRUE(c.Start(3));
         ASSERT_EQ(c.Ask(0, "add 4 " + Endpoint(3)), "add 0");
         EXPECT_TRUE(c.SameState({0, 1, 2, 3}));
         EXPECT_TRUE(std::filesystem::exists(c.Folder(3) + "/snapshot.bin"));
         EXPECT_NE(c.Log(3).find("applied a mesh state snapshot"), std::string::npos);
       }},
      // A mesh state past what one message between cores carries (the
      // state of a large plant) reaches a new member in pieces: sent whole,
      // it never arrived, the add was answered busy again and again, and the
      // new core, its own state dropped for the join, held none at all.
      {"snapshot larger than one message to a new member", 2, {"--snapshot", "8", "--trailing", "2"},
       [](Cluster& c, const NamespaceHub&) {
         const std::string large(15u << 20, 'x');
         for (int k = 1; k <= 5; ++k) {
           ASSERT_TRUE(CommitOk(c.CommitAtLeader(std::to_string(k) + " orvex://" + std::to_string(k) + large)));
         }
         for (int k = 0; k < 10; ++k) ASSERT_TRUE(CommitOk(c.CommitAtLeader("6 s" + std::to_string(k))));
         ASSERT_TRUE(c.Start(2));
         const int leader = c.WaitLeader();
         ASSERT_GE(leader, 0);
         ASSERT_EQ(c.Ask(leader, "add 3 " + Endpoint(2)), "add 0");
         EXPECT_TRUE(c.SameState({0, 1, 2}));
         EXPECT_NE(c.Log(2).find("applied a mesh state snapshot"), std::string::npos);
       }},
      {"changes one at a time", 3, {},
       [](Cluster& c, const NamespaceHub&) {
         ASSERT_TRUE(c.Start(3));
         ASSERT_TRUE(c.Start(4));
         const std::string both = c.Ask(0, "addpair 4 " + Endpoint(3) + " 5 " + Endpoint(4));
         EXPECT_TRUE(both == "addpair 0 2" || both == "addpair 2 0") << both;
         const int waiting = both == "addpair 0 2" ? 5 : 4;
         EXPECT_EQ(c.Ask(0, "add " + std::to_string(waiting) + " " + Endpoint(waiting - 1)), "add 0");
         EXPECT_EQ(c.StatusOf(0).members, "1,2,3,4,5");
         EXPECT_EQ(c.Ask(0, "remove 5"), "remove 0");
         EXPECT_TRUE(Cluster::WaitUntil([&] { return c.Ask(4, "status").find("removed=1") != std::string::npos; }));
         EXPECT_EQ(c.StatusOf(0).members, "1,2,3,4");
       }},
      {"all killed and restarted, nothing committed lost", 3, {},
       [](Cluster& c, const NamespaceHub&) {
         std::uint64_t last = 0;
         for (int k = 0; k < 10; ++k) {
           last = CommitIndex(c.Ask(k % 3, "commit " + std::to_string(k % 3 + 1) + " kept" + std::to_string(k)));
         }
         ASSERT_GT(last, 0u);
         ASSERT_TRUE(c.SameState({0, 1, 2}));
         const std::string state = c.Ask(0, "state");
         for (int host = 0; host < 3; ++host) c.Kill(host);
         for (int host = 0; host < 3; ++host) ASSERT_TRUE(c.Start(host));
         ASSERT_GE(c.WaitLeader(), 0);
         // A restarted server applies its log once the new leader's first
         // entry commits it: until then every one of them shows the same
         // empty state, so each is awaited with the state from before.
         for (int host = 0; host < 3; ++host) {
           EXPECT_TRUE(Cluster::WaitUntil([&] { return c.Ask(host, "state") == state; }))
               << "host " << host << ": " << c.Ask(host, "state");
         }
         EXPECT_GT(CommitIndex(c.CommitAtLeader("1 again")), last);
       }},
      {"a lone server with entries of its own joins with a discard", 3, {},
       [](Cluster& c, const NamespaceHub&) {
         ASSERT_TRUE(CommitOk(c.Ask(0, "commit 1 cluster")));
         ASSERT_TRUE(c.Start(3));
         ASSERT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(3).self; }));
         ASSERT_TRUE(CommitOk(c.Ask(3, "commit 4 lone-entry")));
         ASSERT_EQ(c.Ask(0, "add 4 " + Endpoint(3)), "add 0");
         EXPECT_TRUE(c.SameState({0, 1, 2, 3}));
         EXPECT_EQ(c.Ask(3, "state").find("6c6f6e652d656e747279"), std::string::npos);  // "lone-entry" is gone
         EXPECT_NE(c.Log(3).find("discarded this server's own log up to"), std::string::npos);
         EXPECT_EQ(c.StatusOf(3).leader, 1);
       }},
      {"two lone servers adding each other", 1, {},
       [](Cluster& c, const NamespaceHub&) {
         ASSERT_TRUE(c.Start(1));
         ASSERT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(1).self; }));
         ASSERT_TRUE(c.Node(0).Send("add 2 " + Endpoint(1)));
         ASSERT_TRUE(c.Node(1).Send("add 1 " + Endpoint(0)));
         const std::string lower = c.Node(0).Reply();
         const std::string higher = c.Node(1).Reply();
         EXPECT_EQ(lower, "add 0");
         EXPECT_NE(higher, "add 0");
         ASSERT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(1).members == "1,2" && c.StatusOf(1).leader == 1; }));
         EXPECT_EQ(c.StatusOf(0).members, "1,2");
         EXPECT_TRUE(c.SameState({0, 1}));
       }},
      {"a follower's commit gives its index", 3, {},
       [](Cluster& c, const NamespaceHub&) {
         const std::uint64_t index = CommitIndex(c.Ask(2, "commit 3 via-follower"));
         ASSERT_GT(index, 0u);
         // A host's status is the view its loop publishes after each pass, so
         // it may trail the answer by a pass (it did under a loaded run).
         EXPECT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(0).commit >= index; }))
             << c.StatusOf(0).commit << " < " << index;
         EXPECT_TRUE(c.SameState({0, 1, 2}));
         EXPECT_NE(c.Ask(0, "state").find("7669612d666f6c6c6f776572"), std::string::npos);  // "via-follower"
       }},
      {"changes of several MiB reach every member, one that lags too; a larger one is refused", 3, {},
       [](Cluster& c, const NamespaceHub&) {
         const std::string large(5u << 20, 'a');
         ASSERT_TRUE(CommitOk(c.Ask(0, "commit 1 orvex://" + large)));
         // Three of them wait for the follower, which hears them together.
         c.Kill(2);
         for (int k = 2; k <= 4; ++k) ASSERT_TRUE(CommitOk(c.Ask(0, "commit " + std::to_string(k) + " orvex://" + large)));
         ASSERT_TRUE(c.Start(2));
         const std::uint64_t index = c.StatusOf(0).commit;
         EXPECT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(2).commit >= index; }))
             << c.StatusOf(2).commit << " < " << index;
         const std::string refused = c.Ask(0, "commit 5 orvex://" + std::string(17u << 20, 'b'));
         EXPECT_NE(refused.find("bytes, more than the 16 MiB a mesh entry may carry"), std::string::npos)
             << refused.substr(0, 200);
         EXPECT_TRUE(CommitOk(c.Ask(0, "commit 5 after")));
         EXPECT_EQ(c.StatusOf(1).leader, c.StatusOf(0).leader);
       }},
      {"32 callers while a follower is killed and restarted, nothing acknowledged lost", 3,
       {"--snapshot", "300", "--trailing", "100"},
       [](Cluster& c, const NamespaceHub&) {
         // Waits until the leader committed so many more entries.
         const auto advanced = [&](std::uint64_t more) {
           const std::uint64_t from = c.StatusOf(0).commit;
           return Cluster::WaitUntil([&] { return c.StatusOf(0).commit >= from + more; });
         };
         ASSERT_EQ(c.Ask(0, "flood 32"), "flood started");
         ASSERT_TRUE(advanced(300));
         c.Kill(2);
         ASSERT_TRUE(advanced(600));  // the majority goes on without it
         ASSERT_TRUE(c.Start(2));
         ASSERT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(2).leader == 1; }));
         ASSERT_TRUE(advanced(300));
         std::istringstream halt(c.Ask(0, "halt"));
         std::string word;
         std::size_t acknowledged = 0;
         std::size_t refused = 0;
         halt >> word >> acknowledged >> refused;
         ASSERT_EQ(word, "halt");
         std::set<std::string> expected;
         for (std::string n; halt >> n;) expected.insert(n);
         ASSERT_EQ(expected.size(), acknowledged);
         EXPECT_GE(acknowledged, 1200u);
         ASSERT_TRUE(c.SameState({0, 1, 2}));
         for (int host = 0; host < 3; ++host) {
           std::istringstream flooded(c.Ask(host, "flooded"));
           flooded >> word;
           ASSERT_EQ(word, "flooded") << "host " << host;
           std::set<std::string> held;
           for (std::string n; flooded >> n;) held.insert(n);
           std::size_t missing = 0;
           for (const std::string& n : expected) missing += held.contains(n) ? 0 : 1;
           EXPECT_EQ(missing, 0u) << "host " << host << " lacks acknowledged changes";
         }
       }},
  };
  NamespaceHub hub(5);
  if (!hub.Available()) GTEST_SKIP() << hub.WhyNot();
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Cluster cluster(hub, scenario.extra);
    ASSERT_TRUE(cluster.Form(scenario.nodes));
    scenario.run(cluster, hub);
    for (int host = 0; host < 5; ++host) hub.Heal(host);
  }
}

// How long a mesh of two or three cores is without a leader after one goes:
// a follower waits a randomized election timeout (one to two of them) since
// it last heard its leader, then asks for votes, so a leader is due within
// twice the election timeout and a second. A round more is Raft's own: a
// split vote (two candidates asking at once, each voting for itself; the
// term moves twice), or a restarted leader whose log holds an entry the
// other lacks, which only it can win with, refused while the other still
// hears from it. So each try is judged within two rounds and a second, the
// five seconds a change asked meanwhile waits; each prints its time and terms
// ("election: <row> <ms> ms, term <t> to <t>"), and
// benchmarks/raft-elections-under-load runs the rows 50 times on two
// processors beside busy loops on both and judges each within one round.
TEST(RaftClusterProcesses, AMeshThatLosesItsLeaderChoosesOneWithinAChangesWait) {
  const auto bound = std::chrono::milliseconds(4 * std::stoi(kTiming[1]) + 1000);
  struct Row {
    const char* name;
    int nodes;
    // Makes the mesh lose its leader; gives the moment the wait starts and
    // the hosts that live on.
    std::function<std::pair<Clock::time_point, std::set<int>>(Cluster&)> lose;
  };
  // The change asked while the mesh has no leader, of the last row.
  std::string asked;
  const std::vector<Row> rows = {
      {"three cores, the leader killed", 3,
       [](Cluster& c) {
         c.Kill(0);
         return std::pair{Clock::now(), std::set<int>{1, 2}};
       }},
      {"two cores, the leader killed and started again", 2,
       [](Cluster& c) {
         c.Kill(0);
         EXPECT_TRUE(c.Start(0));
         return std::pair{Clock::now(), std::set<int>{0, 1}};
       }},
      // The core started again is the one added last, whose vote the other
      // needs: it took its vote when it was added, so it gives one.
      {"three cores, the leader and the last added killed, that one started again while a change waits", 3,
       [&](Cluster& c) {
         c.Kill(0);
         c.Kill(2);
         EXPECT_TRUE(Cluster::WaitUntil([&] { return c.StatusOf(1).leader == 0; }));
         EXPECT_TRUE(c.Node(1).Send("commit 2 while no leader"));
         asked = "commit 2 while no leader";
         EXPECT_TRUE(c.Start(2));
         return std::pair{Clock::now(), std::set<int>{1, 2}};
       }},
  };
  NamespaceHub hub(3);
  if (!hub.Available()) GTEST_SKIP() << hub.WhyNot();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asked.clear();
    Cluster cluster(hub, std::vector<std::string>{"--verbose"});
    ASSERT_TRUE(cluster.Form(row.nodes));
    const std::uint64_t term = cluster.StatusOf(1).term;
    const auto [from, live] = row.lose(cluster);
    int leader = -1;
    const bool chosen = Cluster::WaitUntil(
        [&] {
          for (int host : live) {
            if (cluster.StatusOf(host).self) leader = host;
          }
          return leader >= 0;
        },
        bound + std::chrono::seconds(5));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    const std::uint64_t chosen_term = leader >= 0 ? cluster.StatusOf(leader).term : 0;
    std::cout << "election: " << row.name << " " << waited.count() << " ms, term " << term << " to " << chosen_term
              << std::endl;
    std::string statuses;
    for (int host : live) {
      statuses += "host " + std::to_string(host) + ": " + cluster.Ask(host, "status") + "; its log ends:\n" +
                  cluster.LogTail(host) + "\n";
    }
    EXPECT_TRUE(chosen) << statuses;
    EXPECT_LE(waited, bound) << statuses;
    if (!asked.empty()) {
      // Answered within the commit's own five seconds, committed.
      const std::string answer = cluster.Node(1).Reply();
      EXPECT_TRUE(CommitOk(answer)) << answer << "\n" << statuses;
    }
  }
}

// A CA, certificates it signed, and a foreign CA with a certificate of its own.
// Node N's certificate names its core as the engine's do ("urn:orvex:core:nodeN");
// "rogue" is signed by the same CA and names no member.
struct Certificates {
  explicit Certificates(const std::string& folder) : dir(folder) {
    const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    for (const char* ca : {"ca", "foreign"}) {
      orvex::testing::RunShellCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                      "-subj '/CN=" + std::string(ca) + "' -keyout '" + dir + "/" + ca + ".key' -out '" +
                                      dir + "/" + ca + ".crt' 2>/dev/null");
    }
    std::vector<std::pair<std::string, std::string>> made = {{"stranger", "foreign"}, {"rogue", "ca"}};
    for (int id = 1; id <= 5; ++id) made.emplace_back("node" + std::to_string(id), "ca");
    for (const auto& [name, ca] : made) {
      const std::string base = dir + "/" + name;
      orvex::testing::RunShellCommand(key + "-subj '/CN=" + name + "' -addext 'subjectAltName=URI:" + Uri(name) +
                                      "' -keyout '" + base + ".key' -out '" + base +
                                      ".csr' 2>/dev/null && openssl x509 -req -in '" + base + ".csr' -CA '" + dir +
                                      "/" + ca + ".crt' -CAkey '" + dir + "/" + ca +
                                      ".key' -CAcreateserial -copy_extensions copy -days 2 -out '" + base +
                                      ".crt' 2>/dev/null");
    }
  }
  static std::string Uri(const std::string& name) { return "urn:orvex:core:" + name; }
  std::vector<std::string> Tls(const std::string& name, const std::string& ca) const {
    return {"--tls", dir + "/" + name + ".crt", dir + "/" + name + ".key", dir + "/" + ca + ".crt"};
  }
  // Each node with the certificate of its own id.
  Cluster::HostArgs Nodes() const {
    return [this](int host) { return Tls("node" + std::to_string(host + 1), "ca"); };
  }
  std::string dir;
};

// Whether a TLS 1.2 handshake with the Raft port of host 0, made from host
// 1 by openssl s_client with the given client certificate, completes.
bool Handshakes(const NamespaceHub& hub, const Certificates& certificates, const std::string& client) {
  std::string command = "ip netns exec " + hub.Name(1) + " timeout 5 openssl s_client -brief -tls1_2 -connect " +
                        Endpoint(0) + " -CAfile '" + certificates.dir + "/ca.crt'";
  if (!client.empty()) {
    command += " -cert '" + certificates.dir + "/" + client + ".crt' -key '" + certificates.dir + "/" + client + ".key'";
  }
  const std::string out = orvex::testing::RunShellCommand(command + " </dev/null 2>&1").out;
  return out.find("CONNECTION ESTABLISHED") != std::string::npos;
}

TEST(RaftClusterProcesses, MutualTlsAndMembersOnlyOnTheRaftPort) {
  NamespaceHub hub(5);
  if (!hub.Available()) GTEST_SKIP() << hub.WhyNot();
  TempFolder folder;
  const Certificates certificates(folder.path().string());
  Cluster cluster(hub, certificates.Nodes());
  ASSERT_TRUE(cluster.Form(3));
  EXPECT_TRUE(CommitOk(cluster.Ask(1, "commit 2 " + Certificates::Uri("node2"))));
  EXPECT_NE(cluster.Log(0).find("(TLS) state="), std::string::npos);

  EXPECT_TRUE(Handshakes(hub, certificates, "node2"));
  EXPECT_FALSE(Handshakes(hub, certificates, ""));
  EXPECT_FALSE(Handshakes(hub, certificates, "stranger"));

  // A node whose certificate chains to another CA is refused either way.
  Cluster strangers(hub, certificates.Tls("stranger", "foreign"));
  ASSERT_TRUE(strangers.Start(3));
  EXPECT_NE(cluster.Ask(0, "add 4 " + Endpoint(3)), "add 0");
  EXPECT_EQ(cluster.StatusOf(0).members, "1,2,3");

  // A server with a good certificate that is no member is not heard.
  Cluster outsider(hub, certificates.Nodes());
  ASSERT_TRUE(outsider.Start(4));
  ASSERT_TRUE(Cluster::WaitUntil([&] { return outsider.StatusOf(4).self; }));
  EXPECT_NE(outsider.Ask(4, "add 1 " + Endpoint(0)), "add 0");
  EXPECT_NE(cluster.Log(0).find("RaftWorker: refused a Raft request from server 5, which is not a member"),
            std::string::npos);
  EXPECT_EQ(cluster.StatusOf(0).members, "1,2,3");
  EXPECT_TRUE(cluster.SameState({0, 1, 2}));
}

// raft_forge run inside a host's namespace: one node message claiming a server id.
std::string Forge(const NamespaceHub& hub, int from_host, int claimed, int to_host, const std::string& message,
                  const std::vector<std::string>& tls = {}) {
  std::string command = "ip netns exec " + hub.Name(from_host) + " timeout 20 '" RAFT_FORGE_PATH "' " +
                        std::to_string(claimed) + " " + Endpoint(to_host) + " " + message;
  for (const auto& arg : tls) command += " '" + arg + "'";
  std::string out = orvex::testing::RunShellCommand(command + " 2>/dev/null").out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool LogHas(Cluster& cluster, int host, const std::string& text) {
  return Cluster::WaitUntil([&] { return cluster.Log(host).find(text) != std::string::npos; });
}

// The claims a request makes of its sender count only with the proof the
// connection carries: a member's address in plaintext, a member's core in its
// certificate over mutual TLS. Nothing a forger sends is committed, and a
// removal notice counts only from the leader.
TEST(RaftClusterProcesses, ForgedClaimsOfAMemberAreRefused) {
  NamespaceHub hub(5);
  if (!hub.Available()) GTEST_SKIP() << hub.WhyNot();
  const std::string forged_hex = "666f72676564";  // "forged"
  TempFolder folder;
  const Certificates certificates(folder.path().string());
  const std::string forged = "identity 2 " + Certificates::Uri("forged");

  {
    SCOPED_TRACE("plaintext");
    Cluster cluster(hub);
    ASSERT_TRUE(cluster.Form(3));
    // From an address that is no member's, claiming member 2 and the leader.
    EXPECT_EQ(Forge(hub, 3, 2, 0, forged), "refused");
    EXPECT_TRUE(LogHas(cluster, 0,
                       "RaftWorker: refused a Raft request claiming server 2 from " + NamespaceHub::Address(3) +
                           ", which is not that member's address"));
    EXPECT_EQ(Forge(hub, 3, 1, 2, "remove"), "refused");
    EXPECT_TRUE(LogHas(cluster, 2, "RaftWorker: refused a Raft request claiming server 1 from " +
                                       NamespaceHub::Address(3)));
    // Consensus messages on the stream, each checked as a call's would be.
    EXPECT_EQ(Forge(hub, 4, 2, 0, "stream"), "refused");
    EXPECT_TRUE(LogHas(cluster, 0,
                       "RaftWorker: refused a Raft request claiming server 2 from " + NamespaceHub::Address(4) +
                           ", which is not that member's address"));
    // From member 2's own address (which a plaintext mesh trusts), a removal
    // notice that is not the leader's.
    const int speaker = cluster.StatusOf(2).leader == 2 ? 1 : 2;
    EXPECT_EQ(Forge(hub, speaker - 1, speaker, 2, "remove"), "answer 0");
    EXPECT_TRUE(LogHas(cluster, 2, "RaftWorker: ignored a removal notice from server " + std::to_string(speaker) +
                                       ", which does not lead the cluster"));
    const Status follower = cluster.StatusOf(2);
    EXPECT_EQ(follower.members, "1,2,3");
    EXPECT_EQ(cluster.Ask(2, "status").find("removed=1"), std::string::npos);
    // The members themselves are still heard, and nothing forged was committed.
    EXPECT_TRUE(CommitOk(cluster.Ask(2, "commit 3 member-three")));
    ASSERT_TRUE(cluster.SameState({0, 1, 2}));
    EXPECT_EQ(cluster.Ask(0, "state").find(forged_hex), std::string::npos);
  }
  {
    SCOPED_TRACE("mutual TLS");
    Cluster cluster(hub, certificates.Nodes());
    ASSERT_TRUE(cluster.Form(3));
    // Each member announces its core, as the engine's failover monitor does.
    for (int host = 0; host < 3; ++host) {
      const std::string id = std::to_string(host + 1);
      ASSERT_TRUE(CommitOk(cluster.Ask(host, "commit " + id + " " + Certificates::Uri("node" + id))));
    }
    ASSERT_TRUE(cluster.SameState({0, 1, 2}));
    const auto rogue = certificates.Tls("rogue", "ca");
    const std::string wrong_certificate = ": its certificate does not name that member's core " +
                                          Certificates::Uri("node2");
    // A certificate of the mesh's CA that names no member, from another
    // host and from member 2's own address: the certificate decides.
    EXPECT_EQ(Forge(hub, 3, 2, 0, forged, rogue), "refused");
    EXPECT_TRUE(LogHas(cluster, 0, "RaftWorker: refused a Raft request claiming server 2 from " +
                                       NamespaceHub::Address(3) + wrong_certificate));
    EXPECT_EQ(Forge(hub, 1, 2, 0, forged, rogue), "refused");
    EXPECT_TRUE(LogHas(cluster, 0, "RaftWorker: refused a Raft request claiming server 2 from " +
                                       NamespaceHub::Address(1) + wrong_certificate));
    EXPECT_EQ(Forge(hub, 4, 2, 0, "stream", rogue), "refused");
    EXPECT_TRUE(LogHas(cluster, 0, "RaftWorker: refused a Raft request claiming server 2 from " +
                                       NamespaceHub::Address(4) + wrong_certificate));
    // Another member's certificate does not make its holder member 2 either.
    EXPECT_EQ(Forge(hub, 3, 2, 0, forged, certificates.Tls("node3", "ca")), "refused");
    EXPECT_EQ(Forge(hub, 3, 2, 0, "stream", certificates.Tls("node3", "ca")), "refused");
    // A removal notice in the leader's name.
    EXPECT_EQ(Forge(hub, 1, 1, 2, "remove", rogue), "refused");
    EXPECT_TRUE(LogHas(cluster, 2, "RaftWorker: refused a Raft request claiming server 1 from " +
                                       NamespaceHub::Address(1)));
    // A member may announce only its own core, and only the one its certificate names.
    // (asked of a follower, whose proposals go to the leader)
    const int leader = cluster.StatusOf(0).leader;
    const int follower = leader == 2 ? 3 : 2;
    const int other = follower == 2 ? 3 : 2;
    const std::string own = Certificates::Uri("node" + std::to_string(follower));
    const std::string refused = "RaftWorker: refused a forwarded proposal from server " + std::to_string(follower) + ": ";
    EXPECT_FALSE(CommitOk(cluster.Ask(follower - 1, "commit " + std::to_string(other) + " " + own)));
    EXPECT_TRUE(LogHas(cluster, leader - 1, refused + "it sets the identity of server " + std::to_string(other)));
    EXPECT_FALSE(CommitOk(cluster.Ask(follower - 1, "commit " + std::to_string(follower) + " " +
                                                        Certificates::Uri("forged"))));
    EXPECT_TRUE(LogHas(cluster, leader - 1, refused + "its certificate does not name " + Certificates::Uri("forged")));
    EXPECT_EQ(cluster.StatusOf(2).members, "1,2,3");
    EXPECT_TRUE(CommitOk(cluster.Ask(2, "commit 3 " + Certificates::Uri("node3"))));
    ASSERT_TRUE(cluster.SameState({0, 1, 2}));
    EXPECT_EQ(cluster.Ask(0, "state").find(forged_hex), std::string::npos);
  }
}

}  // namespace

