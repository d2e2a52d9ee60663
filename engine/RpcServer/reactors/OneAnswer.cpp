/*
 * Works out what one repeated-field element costs on the wire, the figure List() charges against
 * its budget.
 */
#include "RpcServer/reactors/OneAnswer.h"

#include <google/protobuf/io/coded_stream.h>

std::size_t OneAnswer::FramedSize(const google::protobuf::Message& item) {
  const std::size_t size = item.ByteSizeLong();
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}
