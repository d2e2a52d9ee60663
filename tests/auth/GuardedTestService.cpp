#include "auth/GuardedTestService.h"

#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "auth/GrpcAuthCredentials.h"

namespace orvex::testing {

using orvex_test::Ping;

grpc::ServerUnaryReactor* GuardedTestService::Answer(grpc::CallbackServerContext* context, Ping* reply) {
  ++handled;
  AuthPrincipal caller = CallerOf(*context);
  reply->set_text(caller.name);
  reply->set_count(static_cast<int32_t>(caller.role));
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

#define ORVEX_TEST_ANSWER(Method)                                                                    \
  grpc::ServerUnaryReactor* GuardedTestService::Method(grpc::CallbackServerContext* c, const Ping*, \
                                                      Ping* r) {                                    \
    return Answer(c, r);                                                                             \
  }
ORVEX_TEST_ANSWER(View)
ORVEX_TEST_ANSWER(Operate)
ORVEX_TEST_ANSWER(Configure)
ORVEX_TEST_ANSWER(Administer)
ORVEX_TEST_ANSWER(Peer)
ORVEX_TEST_ANSWER(Public)
ORVEX_TEST_ANSWER(KeyExchange)
ORVEX_TEST_ANSWER(Undeclared)
ORVEX_TEST_ANSWER(WhoAmI)
#undef ORVEX_TEST_ANSWER

grpc::ServerWriteReactor<Ping>* GuardedTestService::Watch(grpc::CallbackServerContext*, const Ping* request) {
  ++handled;
  auto* writer = new QueuedWriteReactor<Ping>(1000);
  for (int i = 0; i < request->count(); ++i) {
    Ping ping;
    ping.set_sequence(static_cast<uint64_t>(i));
    writer->Send(std::move(ping));
  }
  return writer;
}

}  // namespace orvex::testing
