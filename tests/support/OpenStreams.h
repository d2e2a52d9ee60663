#pragma once

// Many server streams of one method held open at once by one client, each
// until its first message has come: what a client that watches something on
// many calls costs an engine (its threads, its memory) is judged with them.
// Counts the process's threads too (/proc/<pid>/task).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

namespace orvex::testing {

inline std::size_t ThreadCount(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++count;
  return count;
}

template <typename Response>
class OpenStreams {
 public:
  using Prepare = std::function<std::unique_ptr<grpc::ClientAsyncReader<Response>>(grpc::ClientContext*,
                                                                                   grpc::CompletionQueue*)>;

  // Starts count calls and waits (up to the limit) until each has read its
  // first message; the number that did.
  int OpenAndReadFirst(int count, const Prepare& prepare, std::chrono::seconds limit = std::chrono::seconds(60)) {
    messages_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<grpc::ClientContext>());
      readers_.push_back(prepare(contexts_.back().get(), &queue_));
      readers_.back()->StartCall(reinterpret_cast<void*>(static_cast<std::intptr_t>(2 * i)));
    }
    int told = 0;
    const auto deadline = std::chrono::system_clock::now() + limit;
    while (told < count) {
      void* tag = nullptr;
      bool ok = false;
      if (queue_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::NextStatus::GOT_EVENT || !ok) break;
      const auto value = reinterpret_cast<std::intptr_t>(tag);
      if (value % 2 == 0) {
        readers_[value / 2]->Read(&messages_[value / 2], reinterpret_cast<void*>(value + 1));
      } else {
        ++told;
      }
    }
    return told;
  }

  // Cancels every call and waits until each has ended.
  ~OpenStreams() {
    for (auto& context : contexts_) context->TryCancel();
    std::vector<grpc::Status> ends(readers_.size());
    for (std::size_t i = 0; i < readers_.size(); ++i) readers_[i]->Finish(&ends[i], nullptr);
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

 private:
  grpc::CompletionQueue queue_;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts_;
  std::vector<std::unique_ptr<grpc::ClientAsyncReader<Response>>> readers_;
  std::vector<Response> messages_;
};

}  // namespace orvex::testing
