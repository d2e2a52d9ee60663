#pragma once

// The descriptors of one loaded descriptor set, resolved lazily: the set's own
// files first, then the engine's compiled-in descriptors (the well-known types
// and the engine's schemas), so that a set that imports a file it lacks still
// builds when the engine has it.

#include <expected>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>

namespace orvex::automation::reflection {

class DescriptorSetPool {
 public:
  DescriptorSetPool();
  DescriptorSetPool(const DescriptorSetPool&) = delete;
  DescriptorSetPool& operator=(const DescriptorSetPool&) = delete;

  // A file the database refuses (such as a second file of one name) is ignored.
  void Add(const google::protobuf::FileDescriptorProto& file);

  const google::protobuf::DescriptorPool& pool() const { return pool_; }

  // The prototype of a type of the pool, or why it is refused: a type whose
  // fields chain through more than a thousand message types (a loop counts
  // every type in it).
  std::expected<const google::protobuf::Message*, std::string> Prototype(const google::protobuf::Descriptor* type);

 private:
  google::protobuf::SimpleDescriptorDatabase files_;
  google::protobuf::DescriptorPoolDatabase compiled_in_;
  google::protobuf::MergedDescriptorDatabase merged_;
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
};

// The pool of a serialized FileDescriptorSet (an empty text is an empty set),
// or "the stored descriptor set could not be parsed", or a refusal of a set
// whose files import one another more than a hundred files deep (a loop
// counts every file in it).
std::expected<std::unique_ptr<DescriptorSetPool>, std::string> LoadDescriptorSet(const std::string& bytes);

}  // namespace orvex::automation::reflection
