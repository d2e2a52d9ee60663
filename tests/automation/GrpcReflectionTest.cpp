// The gRPC client of automation: requests built from textual bindings on a
// descriptor set of the test's own, services described and flattened, and
// listing, fetching and calling against an in-process server that offers only
// the older v1alpha reflection and the standard health service.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <memory>
#include <string>

#include "automation.pb.h"
#include "automation/AutomationManager.h"
#include "automation/DescriptorSetPool.h"
#include "automation/GrpcReflection.h"
#include "grpc_health_v1.pb.h"
#include "reflection_wire.pb.h"
#include "tone_channel.pb.h"
#include "support/FreePort.h"

namespace grpc_reflection_test {

namespace pb = google::protobuf;
using namespace orvex::automation::reflection;

// package t; enum Color { RED = 0; GREEN = 1; } (proto2: closed)
// message Req { scalars..., repeated int32 list, repeated Item items,
//   map<string,string> labels, Req self, L1 deep, google.protobuf.Timestamp when, Color color }
// service S { rpc Do(Req) returns (Req); rpc Watch(Req) returns (stream Req); }
constexpr const char* kFile = R"pb(
  name: "t.proto" package: "t" syntax: "proto3"
  dependency: "google/protobuf/timestamp.proto"
  enum_type { name: "Mood" value { name: "CALM" number: 0 } value { name: "ANGRY" number: 1 } }
  message_type {
    name: "Req"
    field { name: "a" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL }
    field { name: "b" number: 2 type: TYPE_INT64 label: LABEL_OPTIONAL }
    field { name: "c" number: 3 type: TYPE_UINT32 label: LABEL_OPTIONAL }
    field { name: "d" number: 4 type: TYPE_UINT64 label: LABEL_OPTIONAL }
    field { name: "e" number: 5 type: TYPE_DOUBLE label: LABEL_OPTIONAL }
    field { name: "f" number: 6 type: TYPE_FLOAT label: LABEL_OPTIONAL }
    field { name: "g" number: 7 type: TYPE_BOOL label: LABEL_OPTIONAL }
    field { name: "s" number: 8 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "list" number: 9 type: TYPE_INT32 label: LABEL_REPEATED }
    field { name: "items" number: 10 type: TYPE_MESSAGE type_name: ".t.Item" label: LABEL_REPEATED }
    field { name: "labels" number: 11 type: TYPE_MESSAGE type_name: ".t.Req.LabelsEntry" label: LABEL_REPEATED }
    field { name: "self" number: 12 type: TYPE_MESSAGE type_name: ".t.Req" label: LABEL_OPTIONAL }
    field { name: "deep" number: 13 type: TYPE_MESSAGE type_name: ".t.L1" label: LABEL_OPTIONAL }
    field { name: "when" number: 14 type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" label: LABEL_OPTIONAL }
    field { name: "mood" number: 15 type: TYPE_ENUM type_name: ".t.Mood" label: LABEL_OPTIONAL }
    field { name: "user_name" number: 16 type: TYPE_STRING label: LABEL_OPTIONAL json_name: "userName" }
    nested_type {
      name: "LabelsEntry" options { map_entry: true }
      field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
    }
  }
  message_type { name: "Item" field { name: "name" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL } }
  message_type { name: "L1" field { name: "l2" number: 1 type: TYPE_MESSAGE type_name: ".t.L2" label: LABEL_OPTIONAL } }
  message_type { name: "L2" field { name: "l3" number: 1 type: TYPE_MESSAGE type_name: ".t.L3" label: LABEL_OPTIONAL } }
  message_type { name: "L3" field { name: "l4" number: 1 type: TYPE_MESSAGE type_name: ".t.L4" label: LABEL_OPTIONAL } }
  message_type { name: "L4" field { name: "l5" number: 1 type: TYPE_MESSAGE type_name: ".t.L5" label: LABEL_OPTIONAL } }
  message_type { name: "L5" field { name: "x" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL } }
  service {
    name: "S"
    method { name: "Do" input_type: ".t.Req" output_type: ".t.Req" }
    method { name: "Watch" input_type: ".t.Req" output_type: ".t.Req" server_streaming: true }
  }
)pb";

// The set holds t.proto alone, without the timestamp.proto it imports, so whatever loads it has to
// find that import elsewhere before the field when can resolve.
std::string DescriptorSet() {
  pb::FileDescriptorSet set;
  // An ASSERT macro returns without a value and cannot stand in a function that returns a string,
  // so a parse failure is recorded here and the function goes on.
  EXPECT_TRUE(pb::TextFormat::ParseFromString(kFile, set.add_file()));
  return set.SerializeAsString();
}

// The request of the bindings as JSON, or "error: " and the text.
std::string Built(const FieldBindings& bindings) {
  // The same set serves to build the request and to decode it, so field numbers and types agree on
  // both sides.
  const std::string set = DescriptorSet();
  const auto bytes = BuildRequest(set, "t.S", "Do", bindings);
  if (!bytes) return "error: " + bytes.error();
  auto pool = LoadDescriptorSet(set);
  // The message is declared after the pool and therefore destroyed before it; a dynamic message
  // must not outlive the descriptors it was made from.
  std::unique_ptr<pb::Message> message((*(*pool)->Prototype((*pool)->pool().FindMessageTypeByName("t.Req")))->New());
  EXPECT_TRUE(message->ParseFromString(*bytes));
  pb::util::JsonPrintOptions options;
  // Without this option the printer would write userName, and the row that expects user_name would
  // fail.
  options.preserve_proto_field_names = true;
  std::string json;
  EXPECT_TRUE(pb::util::MessageToJsonString(*message, &json, options).ok());
  return json;
}

// The JSON of a request whose "items" list holds `empty` empty elements and then one named "x".
std::string ItemsAfterEmpty(std::size_t empty) {
  // With empty = 2 this gives {"items":[{},{},{"name":"x"}]}. The table uses it at the limit:
  // index 65536 puts exactly 65536 empty elements before the named one, which is still accepted.
  std::string json = R"({"items":[)";
  for (std::size_t i = 0; i < empty; ++i) json += "{},";
  return json + R"({"name":"x"}]})";
}

TEST(GrpcReflectionBuildRequest, ValuesAreReadByTheirFieldsKind) {
  struct Case {
    // Bindings apply in the order given. For list=1, list=2, list[0]=9 the first two append and
    // the third replaces element 0, which leaves [9,2]. An index may only name an existing element
    // of a scalar list, whereas items[1].name creates the missing message elements before it.
    FieldBindings bindings;
    // The JSON printer leaves out proto3 scalars that hold their default, so -0 and off both come
    // out as {}, just like a field that was never set. It also writes 64-bit integers as quoted
    // strings, to keep digits a JSON number could lose.
    std::string expected;
  } cases[] = {
      {{{"a", "42"}}, R"({"a":42})"},
      {{{"a", "+42"}}, R"({"a":42})"},
      {{{"a", "4.2e1"}}, R"({"a":42})"},
      {{{"a", "0x2a"}}, R"({"a":42})"},
      {{{"a", " 007 "}}, R"({"a":7})"},
      {{{"a", "2.5"}}, "error: '2.5' is not a 32-bit integer for 't.Req.a'"},
      {{{"a", "2147483648"}}, "error: '2147483648' is not a 32-bit integer for 't.Req.a'"},
      {{{"a", "-2147483648"}}, R"({"a":-2147483648})"},
      {{{"a", "nan"}}, "error: 'nan' is not a 32-bit integer for 't.Req.a'"},
      {{{"b", "-9223372036854775808"}}, R"({"b":"-9223372036854775808"})"},
      {{{"b", "9223372036854775808"}}, "error: '9223372036854775808' is not a 64-bit integer for 't.Req.b'"},
      {{{"b", "1e100"}}, "error: '1e100' is not a 64-bit integer for 't.Req.b'"},
      {{{"c", "-1"}}, "error: '-1' is not an unsigned 32-bit integer for 't.Req.c'"},
      {{{"c", "-0"}}, R"({})"},
      {{{"c", "4294967295"}}, R"({"c":4294967295})"},
      {{{"d", "18446744073709551615"}}, R"({"d":"18446744073709551615"})"},
      {{{"e", "1e400"}}, R"({"e":"Infinity"})"},
      {{{"e", "1,5"}}, "error: '1,5' is not a number for 't.Req.e'"},
      {{{"f", "0.5"}}, R"({"f":0.5})"},
      {{{"g", " Yes"}}, R"({"g":true})"},
      {{{"g", "off"}}, R"({})"},
      {{{"g", "maybe"}}, "error: 'maybe' is not a boolean for 't.Req.g'"},
      {{{"s", "  kept  "}}, R"({"s":"  kept  "})"},
      {{{"a", "  "}}, R"({})"},
      {{{"mood", "ANGRY"}}, R"({"mood":"ANGRY"})"},
      {{{"mood", "angry"}}, "error: 'angry' is not a value of the enum for 't.Req.mood'"},
      {{{"mood", "7"}}, R"({"mood":7})"},  // proto3 enums are open
      {{{"list", "1"}, {"list", "2"}, {"list[0]", "9"}}, R"({"list":[9,2]})"},
      {{{"list[3]", "1"}}, "error: index 3 is past the end of 't.Req.list'"},
      {{{"list", ""}}, R"({})"},
      {{{"items[1].name", "second"}}, R"({"items":[{},{"name":"second"}]})"},
      {{{"items", R"({"name":"json"})"}}, R"({"items":[{"name":"json"}]})"},
      {{{"labels", " k = v=w"}}, R"({"labels":{"k":" v=w"}})"},
      {{{"labels", "novalue"}}, "error: map field 'labels' needs a value in the form key=value"},
      {{{"when", "2026-12-18T01:02:03Z"}}, R"({"when":"2026-12-18T01:02:03Z"})"},
      {{{"when", "soon"}}, "error: 'soon' is not valid JSON for google.protobuf.Timestamp"},
      {{{"self.self.a", "1"}}, R"({"self":{"self":{"a":1}}})"},
      {{{"deep.l2.l3.l4.l5.x", "5"}}, R"({"deep":{"l2":{"l3":{"l4":{"l5":{"x":5}}}}}})"},
      {{{"userName", "camel"}, {"USER_NAME", "lower"}}, R"({"user_name":"lower"})"},
      {{{" ", "skipped"}}, R"({})"},
      {{{"a.", "1"}}, "error: 'a.' is not a valid field path"},
      {{{"x..y", "1"}}, "error: 'x..y' is not a valid field path"},
      {{{"items[65536].name", "x"}}, ItemsAfterEmpty(65536)},
      {{{"items[2147483647].name", "x"}},
       "error: 'items[2147483647].name' would put more than 65536 empty elements in the request before the ones its "
       "bindings name"},
      {{{"items[40000].name", "x"}, {"items[70000].name", "x"}},
       "error: 'items[70000].name' would put more than 65536 empty elements in the request before the ones its "
       "bindings name"},
      {{{"items[-1].name", "1"}}, "error: 'items[-1].name' has an invalid index"},
      {{{"items[x]", "1"}}, "error: 'items[x]' has an invalid index"},
      {{{"items[0", "1"}}, "error: 'items[0' is not a valid field path"},
      {{{"nope", "1"}}, "error: t.Req has no field 'nope'"},
      {{{"a[0]", "1"}}, "error: field 'a' is not repeated"},
      {{{"a.b", "1"}}, "error: field 'a' has no sub-fields"},
      {{{"labels.key", "1"}}, "error: field 'labels' has no sub-fields"},
  };
  // The limit on empty elements counts over the whole request, not per binding. In the row with
  // indexes 40000 and 70000, the first binding leaves 40000 empty elements and the second adds
  // 29999 more, 40001 to 69999. That makes 69999, above 65536, so the error names the second path.
  for (const Case& c : cases) {
    // The trace reads the first binding, so a row must have at least one.
    SCOPED_TRACE(c.bindings.front().first + " = " + c.bindings.front().second);
    EXPECT_EQ(Built(c.bindings), c.expected);
  }
}

TEST(GrpcReflectionBuildRequest, UnknownServicesMethodsAndSetsAreRefused) {
  const std::string set = DescriptorSet();
  EXPECT_EQ(BuildRequest(set, "t.Nope", "Do", {}).error(), "the descriptors do not describe service 't.Nope'");
  // Method names are matched with their case, unlike the field names of a binding path.
  EXPECT_EQ(BuildRequest(set, "t.S", "do", {}).error(), "service 't.S' has no method 'do'");
  // Service and method are separate arguments; a joined path is looked up as a service name and
  // not split.
  EXPECT_EQ(BuildRequest(set, "t.S/Do", "", {}).error(), "the descriptors do not describe service 't.S/Do'");
  // Both bytes have the continuation bit set, so they form a varint that never ends and the parse
  // must fail.
  EXPECT_EQ(BuildRequest("\xff\xff", "t.S", "Do", {}).error(), "the stored descriptor set could not be parsed");
  // An empty set still knows the engine's own schemas (linked in here as in
  // the engine, which serves them).
  ASSERT_TRUE(audio_worker::AddToneChannelsRequest::descriptor());
  EXPECT_TRUE(BuildRequest("", "audio_worker.ToneChannelService", "AddToneChannels", {{"user_data", "3"}}));
}

TEST(GrpcReflectionDescribe, FieldsAreFlattenedDownToDepthFourWithoutLoops) {
  audio_worker::DescribeGrpcServerResponse response;
  // DescribeService returns an optional error text, so an empty optional is success and the
  // assertion is a negative one.
  ASSERT_FALSE(DescribeService(DescriptorSet(), "t.S", &response));
  EXPECT_EQ(response.service(), "t.S");
  ASSERT_EQ(response.methods_size(), 2);
  EXPECT_FALSE(response.methods(0).server_streaming());
  EXPECT_TRUE(response.methods(1).server_streaming());
  EXPECT_EQ(response.methods(0).input_type(), "t.Req");
  // The pointers refer to fields inside the response, so they hold only while the response lives
  // and is not changed.
  std::map<std::string, const audio_worker::GrpcFieldInfo*> by_path;
  for (const auto& field : response.methods(0).request_fields()) by_path[field.path()] = &field;
  // Ones of its own type are listed once, without sub-fields.
  ASSERT_TRUE(by_path.contains("self"));
  // Absence is asked with contains, because operator[] would insert a null pointer for the path
  // and make it look present to a later check.
  EXPECT_FALSE(by_path.contains("self.a"));
  ASSERT_TRUE(by_path.contains("items[0].name"));
  EXPECT_EQ(by_path["items"]->repeated(), true);
  // Depth counts the messages above a field, so a top-level field has 0. The index [0] in the path
  // stands for an element of the list and adds no level.
  EXPECT_EQ(by_path["items[0].name"]->depth(), 1);
  EXPECT_TRUE(by_path["labels"]->map_entry());
  // In the descriptor a map is a repeated field of entry messages. The description reports it as a
  // map only, and its key and value are not listed as sub-fields, in line with BuildRequest, which
  // takes key=value and refuses labels.key.
  EXPECT_FALSE(by_path["labels"]->repeated());
  EXPECT_EQ(by_path["labels"]->type_name(), "t.Req.LabelsEntry");
  EXPECT_FALSE(by_path.contains("labels.key"));
  EXPECT_EQ(by_path["mood"]->kind(), audio_worker::GRPC_FIELD_KIND_ENUM);
  EXPECT_EQ(std::vector<std::string>(by_path["mood"]->enum_values().begin(), by_path["mood"]->enum_values().end()),
            (std::vector<std::string>{"CALM", "ANGRY"}));
  EXPECT_EQ(by_path["b"]->kind(), audio_worker::GRPC_FIELD_KIND_INT64);
  EXPECT_TRUE(by_path.contains("deep.l2.l3.l4.l5"));
  // Counting from deep at 0, l2 is 1, l3 is 2, l4 is 3 and l5 is 4. The field x would be at 5, so
  // it is left out even though BuildRequest accepts a path that deep.
  EXPECT_EQ(by_path["deep.l2.l3.l4.l5"]->depth(), 4);
  EXPECT_FALSE(by_path.contains("deep.l2.l3.l4.l5.x"));
  // A Timestamp is flattened like other messages here, although a binding can also set the whole
  // field from one time text.
  EXPECT_TRUE(by_path.contains("when.seconds"));
  // The response carries the set it was made from byte for byte, so a caller can keep it and pass
  // it on to BuildRequest.
  EXPECT_EQ(response.descriptor_set(), DescriptorSet());

  audio_worker::DescribeGrpcServerResponse missing;
  EXPECT_EQ(DescribeService(DescriptorSet(), "t.Other", &missing).value_or(""),
            "the server's descriptors do not describe service 't.Other'");
}

// A set of a few kilobytes whose types nest wide, or whose enum is long, would
// list more than 100000 fields and enum values: the description is refused
// with what it would take, and no methods are listed. One row per way.
TEST(GrpcReflectionDescribe, ADescriptionTooLargeToListIsRefused) {
  // Four types of 20 fields each, where each field of A, B and C has the next type. Flattened from
  // A this gives 20 + 400 + 8000 + 160000 = 168420 fields, above the limit of 100000, at depths 0
  // to 3. The depth limit therefore does not cut the tree first.
  const auto fanned_out = [] {
    pb::FileDescriptorProto file;
    file.set_name("wide.proto");
    file.set_package("w");
    const char* names[] = {"A", "B", "C", "D"};
    for (int level = 0; level < 4; ++level) {
      pb::DescriptorProto* type = file.add_message_type();
      type->set_name(names[level]);
      for (int i = 1; i <= 20; ++i) {
        pb::FieldDescriptorProto* field = type->add_field();
        field->set_name("f" + std::to_string(i));
        field->set_number(i);
        field->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
        // The last type has plain integers, which ends the nesting; there is no name after D to
        // refer to.
        if (level < 3) {
          field->set_type(pb::FieldDescriptorProto::TYPE_MESSAGE);
          field->set_type_name(std::string(".w.") + names[level + 1]);
        } else {
          field->set_type(pb::FieldDescriptorProto::TYPE_INT32);
        }
      }
    }
    return file;
  };
  // Here the enum values make the size, not the nesting. Two fields list 60000 values each, 120000
  // together, while one such field alone would stay under the limit. The values thus count once
  // for each field that uses the enum.
  const auto long_enum = [] {
    pb::FileDescriptorProto file;
    file.set_name("wide.proto");
    file.set_package("w");
    file.set_syntax("proto3");
    pb::EnumDescriptorProto* values = file.add_enum_type();
    values->set_name("E");
    // Numbering starts at 0 because proto3 requires the first value of an enum to be zero;
    // otherwise the file would be rejected before its size mattered.
    for (int v = 0; v < 60000; ++v) {
      pb::EnumValueDescriptorProto* value = values->add_value();
      value->set_name("V" + std::to_string(v));
      value->set_number(v);
    }
    pb::DescriptorProto* type = file.add_message_type();
    type->set_name("A");
    for (int i = 1; i <= 2; ++i) {
      pb::FieldDescriptorProto* field = type->add_field();
      field->set_name("e" + std::to_string(i));
      field->set_number(i);
      field->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
      field->set_type(pb::FieldDescriptorProto::TYPE_ENUM);
      field->set_type_name(".w.E");
    }
    return file;
  };
  // The loop takes copies because elements of an initializer list are const and the service is
  // added to each file below.
  for (pb::FileDescriptorProto file : {fanned_out(), long_enum()}) {
    // The first field is called f1 in one file and e1 in the other, which tells the two rows apart
    // in a failure.
    SCOPED_TRACE(file.message_type(0).field(0).name());
    pb::ServiceDescriptorProto* service = file.add_service();
    service->set_name("S");
    pb::MethodDescriptorProto* method = service->add_method();
    method->set_name("Do");
    // Both files name their outermost type A, so the same service definition fits either one.
    method->set_input_type(".w.A");
    method->set_output_type(".w.A");
    pb::FileDescriptorSet set;
    *set.add_file() = file;
    audio_worker::DescribeGrpcServerResponse response;
    EXPECT_EQ(DescribeService(set.SerializeAsString(), "w.S", &response).value_or(""),
              "the request types of service 'w.S' hold more than 100000 fields and enum values to list");
    // A refusal must not leave a partly filled list that a caller could take for the complete one.
    EXPECT_EQ(response.methods_size(), 0);
  }
}

// A server with the library's own reflection (v1alpha only) and health service.
class GrpcReflectionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reflection server describes the health service from the compiled-in
    // schema, as the engine's does.
    ASSERT_TRUE(grpc::health::v1::HealthCheckRequest::descriptor());
    // This switch and the reflection plugin must both be set before the server is built: the
    // builder collects its plugins when it is constructed, and the health service is added during
    // the build. Both are process-wide, so they stay on for servers built later in the same run.
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    port_ = orvex::testing::FreePort();
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::InsecureServerCredentials());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    connection_.target = "127.0.0.1:" + std::to_string(port_);
    connection_.timeout_ms = 3000;
  }
  void TearDown() override { server_->Shutdown(); }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  GrpcReflectionConnection connection_;
};

// Follows the whole path of a call: list the services, fetch the descriptors of one, describe it,
// build a request from bindings and invoke the method. The set fetched once is handed to each of
// the later steps, so they need no further reflection.
TEST_F(GrpcReflectionServerTest, AnOlderServerIsListedDescribedAndCalled) {
  const auto services = ListServices(connection_, std::nullopt);
  ASSERT_TRUE(services) << services.error();
  // The list must match exactly, so the reflection service that supplied it does not appear.
  EXPECT_EQ(*services, std::vector<std::string>{"grpc.health.v1.Health"});

  const auto set = FetchServiceDescriptors(connection_, std::nullopt, "grpc.health.v1.Health");
  ASSERT_TRUE(set) << set.error();
  audio_worker::DescribeGrpcServerResponse response;
  ASSERT_FALSE(DescribeService(*set, "grpc.health.v1.Health", &response));
  ASSERT_EQ(response.methods_size(), 2);
  EXPECT_EQ(response.methods(0).name(), "Check");

  const auto request = BuildRequest(*set, "grpc.health.v1.Health", "Check", {{"service", ""}});
  ASSERT_TRUE(request) << request.error();
  // gRPC metadata keys have to be lower case and without blanks, so the call can succeed only if
  // the key X-Note is normalized first. The token has its own argument, and a metadata entry that
  // is also named authorization must not make the call fail.
  const auto call = Invoke(connection_, std::string("Bearer t0k3n"), *set, "grpc.health.v1.Health", "Check",
                           *request, {{" X-Note ", "hello"}, {"authorization", "dropped"}});
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->status_code, 0) << call->status_message;
  EXPECT_EQ(call->reply_json, R"({"status":"SERVING"})");

  // An error status from the called method is still a result: the call was made, so the expected
  // holds a value with status 5, not found, and an empty reply. The error side is for calls that
  // could not be made, such as the streaming one below.
  const auto unknown = Invoke(connection_, std::nullopt, *set, "grpc.health.v1.Health", "Check",
                              *BuildRequest(*set, "grpc.health.v1.Health", "Check", {{"service", "nope"}}), {});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status_code, 5);
  EXPECT_EQ(unknown->reply_json, "");

  // Watch is marked as server streaming in the fetched descriptors, which is what the refusal goes
  // by.
  EXPECT_EQ(Invoke(connection_, std::nullopt, *set, "grpc.health.v1.Health", "Watch", *request, {}).error(),
            "streaming methods cannot be called by an automation");
}

// Each check here compares the complete sentence, since that is what a user of the automation gets
// to read.
TEST_F(GrpcReflectionServerTest, RefusalsComeAsSentencesAndNothingIsSent) {
  // Metadata gRPC cannot carry would abort the process inside the library.
  EXPECT_EQ(Invoke(connection_, std::nullopt, "", "grpc.health.v1.Health", "Check", "", {{"x-a", "line\r\nbreak"}})
                .error(),
            "metadata 'x-a' holds a line break, NUL or other byte gRPC metadata cannot carry");
  // The token goes through the same check as the other metadata. The error names the key only and
  // does not repeat the value, which keeps the token out of the message.
  EXPECT_EQ(Invoke(connection_, std::string("Bearer a\nb"), "", "grpc.health.v1.Health", "Check", "", {}).error(),
            "metadata 'authorization' holds a line break, NUL or other byte gRPC metadata cannot carry");
  // Blanks around a key are tolerated, as the X-Note entry of the test above shows, but one inside
  // it is not.
  EXPECT_EQ(Invoke(connection_, std::nullopt, "", "grpc.health.v1.Health", "Check", "", {{"bad key", "v"}}).error(),
            "metadata key 'bad key' is not a valid gRPC metadata key");
  // A copy is changed so that connection_ still points at the running server for the lookups
  // below.
  GrpcReflectionConnection nowhere = connection_;
  nowhere.target = "";
  EXPECT_EQ(ListServices(nowhere, std::nullopt).error(), "no target address was given");
  EXPECT_EQ(Invoke(nowhere, std::nullopt, "", "grpc.health.v1.Health", "Check", "", {}).error(),
            "no target address was given");
  // The text after the status comes from the library's reflection service, so this line depends on
  // its wording.
  EXPECT_EQ(FetchServiceDescriptors(connection_, std::nullopt, "t.Missing").error(),
            "gRPC status 5: Symbol not found.");
  // Nothing is expected to listen on this port. A refused connection normally ends as status 14,
  // unavailable, but if the 300 ms run out first it is status 4, deadline exceeded, so either one
  // is accepted.
  nowhere.target = "127.0.0.1:1";
  nowhere.timeout_ms = 300;
  const auto refused = ListServices(nowhere, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("gRPC status 14") || refused.error().starts_with("gRPC status 4"))
      << refused.error();
}

// Runs the same call through the manager, which expands the variables, obtains the token and turns
// the outcome into one line of text plus a success flag.
TEST_F(GrpcReflectionServerTest, TheActionsResultTextSaysWhatHappened) {
  AutomationManager manager(AutomationManager::Clocks{}, false);
  struct Case {
    std::string service_binding;
    std::string profile;
    std::string method;
    bool success;
    std::string result;
  } cases[] = {
      {"", "", "Check", true, R"(gRPC grpc.health.v1.Health/Check: OK {"status":"SERVING"})"},
      {"{{name}}", "", "Check", false, "gRPC grpc.health.v1.Health/Check: status 5"},
      {"", "", "Watch", false, "gRPC grpc.health.v1.Health/Watch: streaming methods cannot be called by an automation"},
      {"", "missing", "Check", false, "gRPC grpc.health.v1.Health/Check: auth profile 'missing' could not provide a token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    GrpcRequestActionConfig action;
    action.connection.target = connection_.target;
    action.connection.auth_profile_id = c.profile;
    // The placeholder stands in the metadata of every row, so each run that reaches the server
    // also sends an expanded metadata value.
    action.connection.metadata["x-run"] = "{{name}}";
    action.service = "grpc.health.v1.Health";
    action.method = c.method;
    // With {{name}} the binding becomes unknown-service, which the health service does not know,
    // hence status 5 in that row.
    action.bindings.push_back(GrpcFieldBindingConfig{"service", c.service_binding});
    // Starting from the opposite of the expected value proves that the manager writes the flag in
    // both outcomes.
    bool success = !c.success;
    const std::string result = manager.ExecuteGrpcRequest(action, {{"name", "unknown-service"}}, success);
    EXPECT_EQ(success, c.success);
    // Only the beginning is compared, because text such as the server's own message may follow the
    // status.
    EXPECT_TRUE(result.starts_with(c.result)) << result;
  }
  // A run variable that would split the metadata fails the action before anything is sent.
  GrpcRequestActionConfig split;
  split.connection.target = connection_.target;
  split.connection.metadata["x-run"] = "{{name}}";
  split.service = "grpc.health.v1.Health";
  split.method = "Check";
  // Starts as true, so the final check holds only if the failure clears it.
  bool success = true;
  // The configured text {{name}} is harmless by itself and the line break arrives with the
  // variable, so the metadata has to be checked after expansion.
  EXPECT_EQ(manager.ExecuteGrpcRequest(split, {{"name", "a\r\nx-admin: 1"}}, success),
            "gRPC grpc.health.v1.Health/Check: metadata 'x-run' holds a line break, NUL or other byte gRPC metadata "
            "cannot carry");
  EXPECT_FALSE(success);
}

// A reflection server that answers every request with a new file of 100 kB
// that imports the next, 60 files in all: 6 MB of descriptors for one service.
class ChainedReflection final : public grpc::CallbackGenericService {
  // Serves one call with one operation at a time: a finished read starts a write, and a finished
  // write starts the next read. The requests are never parsed; the answer depends only on how many
  // came before.
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    // A read may be started before the library has bound the reactor to the call; it is held back
    // until then.
    Reactor() { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      // A failed read means that the client has sent its last request, which is the normal end of
      // the stream.
      if (!ok) return Finish(grpc::Status::OK);
      pb::FileDescriptorProto file;
      file.set_name("f" + std::to_string(next_) + ".proto");
      // The long package name supplies the weight of the file; one letter repeated is still a
      // valid identifier.
      file.set_package("p" + std::string(100000, 'x'));
      // File f0 imports f1 and so on up to f59, where the counter reaches 60 and no import is
      // added, so the chain has an end.
      if (++next_ < 60) file.add_dependency("f" + std::to_string(next_) + ".proto");
      orvex::reflection_wire::ServerReflectionResponse response;
      // A generic service deals in raw bytes, so the response is serialized here and wrapped in a
      // buffer by hand.
      response.mutable_file_descriptor_response()->add_file_descriptor_proto(file.SerializeAsString());
      const std::string bytes = response.SerializeAsString();
      grpc::Slice slice(bytes);
      // The buffer is a member because the write goes on after this method returns; it must stay
      // untouched until OnWriteDone.
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::CANCELLED);
      StartRead(&in_);
    }
    // The last callback of a call. The reactor was created with new and nothing else owns it, so
    // it is freed here and must not be used afterwards.
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
    int next_ = 0;
  };

 public:
  // Called for every method name that no registered service handles. Each call gets its own
  // reactor, so a client that opens a second stream starts again at f0.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override { return new Reactor; }
};

// One answer of about 100 kB fits easily in a single gRPC message, so the limit has to be applied
// to the sum of the files. At a little over 100000 bytes each, 41 files stay below 4194304 and the
// 42nd goes past it, well before the chain ends at 60.
TEST(GrpcReflectionFetch, DescriptorsPastTheApisMessageSizeAreRefused) {
  // Declared before the server, which keeps only a pointer to it, so the service is destroyed
  // after the server.
  ChainedReflection service;
  const int port = orvex::testing::FreePort();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  GrpcReflectionConnection connection;
  connection.target = "127.0.0.1:" + std::to_string(port);
  connection.timeout_ms = 20000;
  const auto set = FetchServiceDescriptors(connection, std::nullopt, "p.S");
  // If the fetch wrongly succeeds, the failure shows the size of the set instead of megabytes of
  // descriptor bytes.
  EXPECT_EQ(set ? std::string("a set of ") + std::to_string(set->size()) + " bytes" : set.error(),
            "gRPC status 8: the server's descriptors for the service come to more than 4194304 bytes");
  server->Shutdown();
}

}  // namespace grpc_reflection_test
