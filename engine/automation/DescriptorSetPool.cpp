#include "automation/DescriptorSetPool.h"

#include <google/protobuf/descriptor.pb.h>

namespace orvex::automation::reflection {

DescriptorSetPool::DescriptorSetPool()
    : compiled_in_(*google::protobuf::DescriptorPool::generated_pool()),
      merged_(&files_, &compiled_in_),
      pool_(&merged_),
      factory_(&pool_) {}

void DescriptorSetPool::Add(const google::protobuf::FileDescriptorProto& file) { (void)files_.Add(file); }

std::expected<std::unique_ptr<DescriptorSetPool>, std::string> LoadDescriptorSet(const std::string& bytes) {
  google::protobuf::FileDescriptorSet set;
  if (!set.ParseFromString(bytes)) return std::unexpected("the stored descriptor set could not be parsed");
  auto pool = std::make_unique<DescriptorSetPool>();
  for (const auto& file : set.file()) pool->Add(file);
  return pool;
}

}  // namespace orvex::automation::reflection
