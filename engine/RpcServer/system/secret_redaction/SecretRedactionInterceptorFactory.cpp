#include "RpcServer/system/secret_redaction/SecretRedactionInterceptorFactory.h"

#include <google/protobuf/descriptor.h>

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "RpcServer/system/secret_redaction/SecretRedactionInterceptor.h"
#include "shared.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Whether a message of the type can hold stream settings with secrets, at
// any depth.
bool CanHoldSecrets(const Descriptor* type, std::set<const Descriptor*>& seen) {
  if (type == audio_worker::SrtSettings::descriptor() || type == audio_worker::StreamSecurity::descriptor())
    return true;
  if (!seen.insert(type).second) return false;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && CanHoldSecrets(field->message_type(), seen))
      return true;
  }
  return false;
}

// Whether the answers of the engine's method (its full name) can hold
// secrets; a method the schema does not name is taken as one that can. Only
// the schema's methods are remembered: any caller can send made-up paths, up
// to the size of a header each, and none of them would ever be let go.
bool AnswersCanHoldSecrets(std::string_view full_method) {
  static std::shared_mutex mutex;
  static std::unordered_map<std::string, bool> known;
  std::string name(full_method.substr(1));
  {
    std::shared_lock read(mutex);
    if (const auto found = known.find(name); found != known.end()) return found->second;
  }
  std::string dotted = name;
  if (const auto slash = dotted.rfind('/'); slash != std::string::npos) dotted[slash] = '.';
  const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(dotted);
  if (method == nullptr) return true;
  std::set<const Descriptor*> seen;
  const bool can = CanHoldSecrets(method->output_type(), seen);
  std::unique_lock write(mutex);
  known.emplace(std::move(name), can);
  return can;
}

}  // namespace

bool SecretRedactionInterceptorFactory::Redacts(const char* full_method) {
  if (full_method == nullptr) return false;
  const std::string_view method(full_method);
  return method.starts_with("/audio_worker.") && AnswersCanHoldSecrets(method);
}

grpc::experimental::Interceptor* SecretRedactionInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  return Redacts(info->method()) ? new SecretRedactionInterceptor() : nullptr;
}
