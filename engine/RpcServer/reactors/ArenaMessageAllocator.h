#pragma once

#include <google/protobuf/arena.h>
#include <grpcpp/support/message_allocator.h>

// The request and answer of each call of a callback method on one protobuf
// arena of their own, dropped whole when the library releases the call's
// messages: an answer of thousands of submessages (GetPartyLines of a plant's
// lines) is built and freed without one heap allocation per submessage.
// Given to the method with the service's SetMessageAllocatorFor_<Method>; it
// must outlive the service's calls.
template <typename Request, typename Response>
class ArenaMessageAllocator final : public grpc::MessageAllocator<Request, Response> {
 public:
  grpc::MessageHolder<Request, Response>* AllocateMessages() override { return new Holder(); }

 private:
  class Holder final : public grpc::MessageHolder<Request, Response> {
   public:
    Holder() {
      this->set_request(google::protobuf::Arena::CreateMessage<Request>(&arena_));
      this->set_response(google::protobuf::Arena::CreateMessage<Response>(&arena_));
    }
    void Release() override { delete this; }

   private:
    google::protobuf::Arena arena_;
  };
};
