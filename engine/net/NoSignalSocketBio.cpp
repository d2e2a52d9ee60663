/*
 * Defines an OpenSSL BIO method whose callbacks call send and recv directly on a descriptor kept
 * in the BIO's data pointer. NewNoSignalSocketBio creates the BIO and then stores the descriptor,
 * which must happen before any read or write. No destroy callback is set, so freeing the BIO
 * leaves the socket open for its owner to close.
 */
#include "net/NoSignalSocketBio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace orvex {

namespace {

int Descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool Retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int WriteNoSignal(BIO* bio, const char* data, int length) {
  // A retry flag left from an earlier call would make a hard error such as EPIPE look temporary,
  // and OpenSSL would ask to try again.
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(Descriptor(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && Retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int ReadSocket(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(Descriptor(bio), data, static_cast<std::size_t>(length), 0);
  if (n < 0 && Retryable(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int PutsNoSignal(BIO* bio, const char* text) {
  int length = 0;
  while (text[length] != '\0') ++length;
  return WriteNoSignal(bio, text, length);
}

long Control(BIO* bio, int command, long /*number*/, void* pointer) {
  switch (command) {
    // Nothing is buffered here, so a flush has succeeded at once; the TLS handshake flushes its
    // BIO and takes 0 as a failure.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_C_GET_FD:
      if (pointer) *static_cast<int*>(pointer) = Descriptor(bio);
      return Descriptor(bio);
    default: return 0;
  }
}

int Create(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that isn't marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* Method() {
  // Built once, on first use, even with several threads, and kept for the life of the process
  // because the BIOs point to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "orvex socket without SIGPIPE");
    BIO_meth_set_write(m, WriteNoSignal);
    BIO_meth_set_read(m, ReadSocket);
    BIO_meth_set_puts(m, PutsNoSignal);
    BIO_meth_set_ctrl(m, Control);
    BIO_meth_set_create(m, Create);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewNoSignalSocketBio(int socket) {
  BIO* bio = BIO_new(Method());
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket)));
  return bio;
}

}  // namespace orvex
