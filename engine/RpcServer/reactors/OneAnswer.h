#pragma once

// A listing that holds what one unary answer may: a gRPC client takes at most
// 4 MiB by default, and a list of records without fixed number (keys, event
// logs, conditions) past that reached no client at all. The records are
// listed in their order while they fit, the rest counted, so that an answer
// can say how many it left out.

#include <cstddef>
#include <cstdint>
#include <utility>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

class OneAnswer {
 public:
  // What a gRPC client receives by default.
  static constexpr std::size_t kClientBytes = std::size_t{4} << 20;

  // The bytes one element of a repeated message field takes in its answer
  // (its tag, its length and itself).
  static std::size_t FramedSize(const google::protobuf::Message& item);

  // Fills one item per record into out, in the records' order, while the
  // items framed take at most budget bytes; returns how many records were
  // left out from the first that did not fit on.
  template <typename Item, typename Records, typename Fill>
  static std::uint64_t List(const Records& records, google::protobuf::RepeatedPtrField<Item>* out, std::size_t budget,
                            Fill fill) {
    std::size_t bytes = 0;
    std::uint64_t left_out = 0;
    for (const auto& record : records) {
      if (left_out > 0) {
        ++left_out;
        continue;
      }
      Item listed;
      fill(record, &listed);
      const std::size_t framed = FramedSize(listed);
      if (framed > budget - bytes) {
        left_out = 1;
        continue;
      }
      bytes += framed;
      *out->Add() = std::move(listed);
    }
    return left_out;
  }
};
