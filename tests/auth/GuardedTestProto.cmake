# Compiles the test-only guarded_test_service.proto (it imports the engine's
# permissions.proto) into the library orvex_test_guarded_proto, shared by the
# auth and RpcServer suites.
set(test_gen_dir "${CMAKE_CURRENT_BINARY_DIR}/gen")
file(MAKE_DIRECTORY "${test_gen_dir}")
get_target_property(test_grpc_plugin gRPC::grpc_cpp_plugin LOCATION)
set(test_proto "${CMAKE_CURRENT_SOURCE_DIR}/guarded_test_service.proto")
# In the order protoc lists them in its dependency file (see proto/CMakeLists.txt).
set(test_proto_outputs
  "${test_gen_dir}/guarded_test_service.grpc.pb.cc" "${test_gen_dir}/guarded_test_service.grpc.pb.h"
  "${test_gen_dir}/guarded_test_service.pb.cc" "${test_gen_dir}/guarded_test_service.pb.h")
add_custom_command(
  OUTPUT ${test_proto_outputs}
  COMMAND protobuf::protoc
    --proto_path=${CMAKE_CURRENT_SOURCE_DIR}
    --proto_path=${PROJECT_SOURCE_DIR}/proto
    --cpp_out=${test_gen_dir}
    --grpc_out=${test_gen_dir}
    --plugin=protoc-gen-grpc=${test_grpc_plugin}
    --dependency_out=${test_gen_dir}/guarded_test_service.d
    ${test_proto}
  DEPENDS ${test_proto} protobuf::protoc
  DEPFILE "${test_gen_dir}/guarded_test_service.d"
  COMMENT "Generating code for guarded_test_service.proto"
  VERBATIM)
add_library(orvex_test_guarded_proto STATIC ${test_proto_outputs})
target_compile_options(orvex_test_guarded_proto PRIVATE -w -O1 -g1)
target_include_directories(orvex_test_guarded_proto SYSTEM PUBLIC "${test_gen_dir}")
target_link_libraries(orvex_test_guarded_proto PUBLIC orvex_proto protobuf::libprotobuf gRPC::grpc++)

# Shared helpers of the auth and RpcServer suites: certificates made by the
# openssl command line and the callback implementation of the test service.
add_library(orvex_auth_test_support STATIC
  "${CMAKE_CURRENT_SOURCE_DIR}/TestCertificates.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/GuardedTestService.cpp")
target_include_directories(orvex_auth_test_support PUBLIC "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(orvex_auth_test_support PUBLIC orvex_test_guarded_proto orvex_auth orvex_RpcServer)
