#include "automation/DescriptorSetPool.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

namespace orvex::automation::reflection {

namespace {

namespace pb = google::protobuf;

// The library builds a file's imports, and a message type's prototype the
// types of its fields, by calling itself once for each step down, so a set
// whose imports or fields chain on for thousands of steps (a few hundred
// kilobytes from a hostile server or a stored action) overflows the stack of
// the thread that loads it and takes the engine down. Real schemas chain a
// few dozen steps at most.
constexpr std::size_t kMaxImportChain = 100;
constexpr std::size_t kMaxFieldTypeChain = 1000;

// The most nodes one walk along the edges can pass without passing a node
// twice, bounded from above: every group of nodes that reach each other
// counts whole (a loop costs all it holds), so no walk the library takes
// through them can be longer. Tarjan's groups, kept iterative so that the
// count itself never goes deep.
std::size_t LongestWalk(const std::vector<std::vector<std::size_t>>& edges) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const std::size_t count = edges.size();
  std::vector<std::size_t> index(count, kNone), low(count, 0), group(count, kNone), group_walk;
  std::vector<bool> on_stack(count, false);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // node, its next edge
  std::size_t counter = 0;
  std::size_t longest = 0;
  const auto enter = [&](std::size_t node) {
    index[node] = low[node] = counter++;
    stack.push_back(node);
    on_stack[node] = true;
    calls.emplace_back(node, 0);
  };
  for (std::size_t root = 0; root < count; ++root) {
    if (index[root] != kNone) continue;
    enter(root);
    while (!calls.empty()) {
      const std::size_t node = calls.back().first;
      if (calls.back().second < edges[node].size()) {
        const std::size_t next = edges[node][calls.back().second++];
        if (index[next] == kNone) enter(next);
        else if (on_stack[next]) low[node] = std::min(low[node], index[next]);
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[node]);
      if (low[node] != index[node]) continue;
      const std::size_t id = group_walk.size();
      std::vector<std::size_t> members;
      std::size_t member = kNone;
      do {
        member = stack.back();
        stack.pop_back();
        on_stack[member] = false;
        group[member] = id;
        members.push_back(member);
      } while (member != node);
      std::size_t beyond = 0;
      for (const std::size_t m : members)
        for (const std::size_t next : edges[m])
          if (group[next] != id && group[next] != kNone) beyond = std::max(beyond, group_walk[group[next]]);
      group_walk.push_back(members.size() + beyond);
      longest = std::max(longest, group_walk.back());
    }
  }
  return longest;
}

// The longest chain of imports among the set's files (the first file of a
// name is the one the database keeps); a file the set lacks ends a chain.
std::size_t LongestImportChain(const pb::FileDescriptorSet& set) {
  std::map<std::string, std::size_t> by_name;
  std::vector<const pb::FileDescriptorProto*> files;
  for (const auto& file : set.file())
    if (by_name.emplace(file.name(), files.size()).second) files.push_back(&file);
  std::vector<std::vector<std::size_t>> edges(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    for (const std::string& dependency : files[i]->dependency())
      if (const auto found = by_name.find(dependency); found != by_name.end()) edges[i].push_back(found->second);
  return LongestWalk(edges);
}

// The longest chain of message types that fields lead through from type.
std::size_t LongestFieldTypeChain(const pb::Descriptor* type) {
  std::map<const pb::Descriptor*, std::size_t> seen{{type, 0}};
  std::vector<const pb::Descriptor*> types{type};
  std::vector<std::vector<std::size_t>> edges(1);
  for (std::size_t i = 0; i < types.size(); ++i) {
    for (int f = 0; f < types[i]->field_count(); ++f) {
      const pb::Descriptor* sub = types[i]->field(f)->message_type();
      if (!sub) continue;
      const auto [at, added] = seen.emplace(sub, types.size());
      if (added) {
        types.push_back(sub);
        edges.emplace_back();
      }
      edges[i].push_back(at->second);
    }
  }
  return LongestWalk(edges);
}

}  // namespace

DescriptorSetPool::DescriptorSetPool()
    : compiled_in_(*google::protobuf::DescriptorPool::generated_pool()),
      merged_(&files_, &compiled_in_),
      pool_(&merged_),
      factory_(&pool_) {}

void DescriptorSetPool::Add(const google::protobuf::FileDescriptorProto& file) { (void)files_.Add(file); }

std::expected<const google::protobuf::Message*, std::string> DescriptorSetPool::Prototype(
    const google::protobuf::Descriptor* type) {
  if (LongestFieldTypeChain(type) > kMaxFieldTypeChain)
    return std::unexpected("the fields of " + type->full_name() + " lead through more than " +
                           std::to_string(kMaxFieldTypeChain) + " message types in a chain");
  return factory_.GetPrototype(type);
}

std::expected<std::unique_ptr<DescriptorSetPool>, std::string> LoadDescriptorSet(const std::string& bytes) {
  google::protobuf::FileDescriptorSet set;
  if (!set.ParseFromString(bytes)) return std::unexpected("the stored descriptor set could not be parsed");
  if (LongestImportChain(set) > kMaxImportChain)
    return std::unexpected("the descriptor set's files import one another more than " +
                           std::to_string(kMaxImportChain) + " files deep");
  auto pool = std::make_unique<DescriptorSetPool>();
  for (const auto& file : set.file()) pool->Add(file);
  return pool;
}

}  // namespace orvex::automation::reflection
