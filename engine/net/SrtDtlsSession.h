#pragma once

// DTLS 1.2 over one connected SRT socket: each DTLS datagram travels as one SRT
// live message, so a media packet becomes one record in one message. The MTU
// is the connection's SRT payload size, so records are never split.
//
// One thread at a time uses a session; its owner serialises Send, Receive,
// Describe and destruction. A failed session is not used again: its owner
// closes the connection. The owner closes the SRT socket after dropping the
// session (which sends the close notification when the session is healthy).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/SrtDtlsContext.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace orvex::srt_transport {

class SrtDtlsSession {
 public:
  // The state of the write BIO: the socket the datagrams go out on.
  struct WriteContext {
    int socket = -1;
    bool dropped = false;  // the SRT send buffer was full: the datagram was lost
    std::string send_error;
  };

  // Runs the handshake in the context's role; empty with the error on failure.
  // peer_name: what the client connected to (an IP literal is checked against
  // the certificate's IP address, a name against its host name); ignored by a server.
  static std::unique_ptr<SrtDtlsSession> Handshake(int srt_socket, const std::shared_ptr<SrtDtlsContext>& context,
                                                   const std::string& peer_name, std::chrono::milliseconds timeout,
                                                   const std::atomic<bool>& stop, std::string& error);
  ~SrtDtlsSession();
  SrtDtlsSession(const SrtDtlsSession&) = delete;
  SrtDtlsSession& operator=(const SrtDtlsSession&) = delete;

  // 0 handed to SRT, 1 SRT's send buffer was full (the record is lost), 2 failed.
  int Send(const std::uint8_t* data, std::size_t size, std::string& error);
  // One received SRT message: deliver is called once per decrypted record.
  // 0 more data awaited, 1 the peer closed the session, 2 failed.
  int Receive(const std::uint8_t* data, std::size_t size, const std::function<void(std::uint8_t*, unsigned)>& deliver,
              std::string& error);
  // The largest plaintext one record carries.
  std::size_t MaxPacketSize() const;
  // Protocol version and cipher, and ", peer " and the peer certificate's subject when there is one.
  std::string Describe() const;

 private:
  SrtDtlsSession() = default;

  SSL* ssl_ = nullptr;
  BIO* read_bio_ = nullptr;  // owned by ssl_ once attached
  std::unique_ptr<WriteContext> write_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1500);
  bool failed_ = false;
  bool established_ = false;
};

}  // namespace orvex::srt_transport
