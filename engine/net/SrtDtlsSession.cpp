/*
 * Runs DTLS over SRT messages by giving OpenSSL two separate BIOs. Outgoing datagrams go straight
 * to srt_sendmsg2 through a custom write BIO, while incoming messages are put by hand into a
 * memory BIO that OpenSSL reads from. Handshake builds the session and drives it until it is
 * established; Send and Receive then work on the same SSL object. The write callback can return
 * only a number, so lost datagrams and SRT error texts come back through the WriteContext.
 */
#include "net/SrtDtlsSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <srt/srt.h>

#include "net/SrtSocket.h"
#include "net/TlsPeerName.h"

namespace orvex::srt_transport {
namespace {

// Each write is one DTLS datagram and goes out as one SRT message.
int WriteDatagram(BIO* bio, const char* data, int length) {
  // A retry flag left set would make SSL_get_error report a -1 from here as "want write" and not
  // as a failure.
  BIO_clear_retry_flags(bio);
  auto* context = static_cast<SrtDtlsSession::WriteContext*>(BIO_get_data(bio));
  if (!context) return -1;
  if (srt_sendmsg2(context->socket, data, length, nullptr) != SRT_ERROR) return length;
  if (srt_getlasterror(nullptr) == kErrorSendBufferFull) {
    // Reporting the full length keeps the session usable: a lost handshake flight is sent again by
    // the DTLS timer, and Send turns the flag into its result 1.
    context->dropped = true;  // DTLS treats it as sent and lost
    return length;
  }
  context->send_error = LastErrorString("srt_sendmsg2");
  return -1;
}

// The handshake flushes its BIO after writing a flight and fails unless told it worked; other
// queries get 0.
long ControlDatagram(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int CreateDatagram(BIO* bio) {
  // OpenSSL refuses writes to a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  return 1;
}

int DestroyDatagram(BIO* bio) {
  // The context belongs to the session, so only the pointer is cleared.
  if (bio) BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* WriteMethod() {
  // Made once, on first use, and kept for the life of the process. If making it fails, the null is
  // kept too, and Handshake reports it as a BIO failure.
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "srt-dtls-write");
    if (made) {
      BIO_meth_set_write(made, &WriteDatagram);
      BIO_meth_set_ctrl(made, &ControlDatagram);
      BIO_meth_set_create(made, &CreateDatagram);
      BIO_meth_set_destroy(made, &DestroyDatagram);
    }
    return made;
  }();
  return method;
}

}  // namespace

std::unique_ptr<SrtDtlsSession> SrtDtlsSession::Handshake(int srt_socket,
                                                          const std::shared_ptr<SrtDtlsContext>& context,
                                                          const std::string& peer_name,
                                                          std::chrono::milliseconds timeout,
                                                          const std::atomic<bool>& stop, std::string& error) {
  if (!context) {
    error = "DTLS context not available";
    return nullptr;
  }
  // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a plain
  // "want read" into a failure.
  ERR_clear_error();
  std::unique_ptr<SrtDtlsSession> session(new SrtDtlsSession());
  // SSL_new takes its own reference to the SSL_CTX, so the session does not depend on the caller
  // keeping the shared pointer.
  session->ssl_ = SSL_new(context->context());
  if (!session->ssl_) {
    error = SrtDtlsContext::OpenSslErrorText("SSL_new failed");
    return nullptr;
  }
  session->write_ = std::make_unique<WriteContext>();
  session->write_->socket = srt_socket;
  BIO* read_bio = BIO_new(BIO_s_mem());
  BIO* write_bio = WriteMethod() ? BIO_new(WriteMethod()) : nullptr;
  if (!read_bio || !write_bio) {
    // Neither BIO belongs to the SSL object before SSL_set_bio, so whichever one was made is freed
    // by hand.
    if (read_bio) BIO_free(read_bio);
    if (write_bio) BIO_free(write_bio);
    error = SrtDtlsContext::OpenSslErrorText("BIO_new failed");
    session->failed_ = true;
    return nullptr;
  }
  // Makes an empty memory BIO mean "nothing yet, try again"; a return of 0 would be taken for the
  // end of the stream.
  BIO_set_mem_eof_return(read_bio, -1);
  // The BIO holds a raw pointer. It stays valid because the destructor frees the SSL object, and
  // the BIO with it, before the write_ member goes.
  BIO_set_data(write_bio, session->write_.get());
  SSL_set_bio(session->ssl_, read_bio, write_bio);
  session->read_bio_ = read_bio;
  // Makes OpenSSL use the MTU set next and not ask the write BIO, which would answer 0.
  SSL_set_options(session->ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(session->ssl_, static_cast<long>(ConnectedPayloadSize(srt_socket)));
  const bool client = context->role() == SrtDtlsContext::Role::Client;
  if (client) {
    if (!ExpectTlsPeerName(session->ssl_, peer_name, error)) {
      session->failed_ = true;
      return nullptr;
    }
    SSL_set_connect_state(session->ssl_);
  } else {
    SSL_set_accept_state(session->ssl_);
  }
  // A receive that times out lets the loop below come back to the stop flag, the deadline and the
  // DTLS timer while the peer is silent. The mode is not put back, so the socket still has it
  // after a successful handshake.
  if (!SetReceiveBlocking(srt_socket, true, 100)) {
    error = LastErrorString("SRTO_RCVSYN");
    session->failed_ = true;
    return nullptr;
  }
  std::vector<char> message(1500);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Runs before the stop and deadline checks, so a handshake completed by the last message
    // succeeds even if the time has just run out.
    const int result = SSL_do_handshake(session->ssl_);
    if (result == 1) {
      session->established_ = true;
      return session;
    }
    const int status = SSL_get_error(session->ssl_, result);
    if (status != SSL_ERROR_WANT_READ && status != SSL_ERROR_WANT_WRITE) {
      session->failed_ = true;
      // A failed SRT send is the real cause when there is one, so its text goes before OpenSSL's.
      error = !session->write_->send_error.empty() ? session->write_->send_error
                                                    : SrtDtlsContext::OpenSslErrorText("DTLS handshake failed");
      const long verify = SSL_get_verify_result(session->ssl_);
      if (client && verify != X509_V_OK)
        error += std::string(" (certificate rejected: ") + X509_verify_cert_error_string(verify) + ")";
      return nullptr;
    }
    if (stop.load()) {
      error = "DTLS handshake cancelled";
      session->failed_ = true;
      return nullptr;
    }
    if (std::chrono::steady_clock::now() - start >= timeout) {
      error = "DTLS handshake timed out (is the peer configured for DTLS too?)";
      session->failed_ = true;
      return nullptr;
    }
    const int received = srt_recvmsg2(srt_socket, message.data(), static_cast<int>(message.size()), nullptr);
    if (received > 0) {
      // Only stores the message; the next SSL_do_handshake call consumes it.
      BIO_write(read_bio, message.data(), received);
      continue;
    }
    if (received == SRT_ERROR) {
      const int code = srt_getlasterror(nullptr);
      if (code != kErrorNoDataYet && code != kErrorReceiveTimeout) {
        error = LastErrorString("connection lost during DTLS handshake");
        session->failed_ = true;
        return nullptr;
      }
    }
    // Reached when no message came: sends the last flight again if its timer has expired, and
    // otherwise does nothing. SRT live mode may drop messages, so the handshake cannot rely on
    // delivery.
    if (DTLSv1_handle_timeout(session->ssl_) < 0) {
      session->failed_ = true;
      error = SrtDtlsContext::OpenSslErrorText("DTLS handshake retransmission failed");
      return nullptr;
    }
  }
}

SrtDtlsSession::~SrtDtlsSession() {
  if (ssl_) {
    // OpenSSL must not be asked for a shutdown after a fatal error or in an unfinished handshake.
    if (established_ && !failed_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
    ERR_clear_error();
  }
}

int SrtDtlsSession::Send(const std::uint8_t* data, std::size_t size, std::string& error) {
  ERR_clear_error();
  // The handshake or an earlier Send may have left these set, and they must describe this record
  // alone.
  write_->dropped = false;
  write_->send_error.clear();
  const int written = SSL_write(ssl_, data, static_cast<int>(size));
  // SSL_write returns the plaintext size for a dropped datagram too, so only the flag tells the
  // two cases apart.
  if (written == static_cast<int>(size)) return write_->dropped ? 1 : 0;
  failed_ = true;
  error = !write_->send_error.empty() ? write_->send_error : SrtDtlsContext::OpenSslErrorText("DTLS encrypt failed");
  return 2;
}

int SrtDtlsSession::Receive(const std::uint8_t* data, std::size_t size,
                            const std::function<void(std::uint8_t*, unsigned)>& deliver, std::string& error) {
  ERR_clear_error();
  if (BIO_write(read_bio_, data, static_cast<int>(size)) != static_cast<int>(size)) {
    error = SrtDtlsContext::OpenSslErrorText("BIO_write failed");
    return 2;
  }
  // Reads until the BIO is drained, as a message may hold several records, or none with data, such
  // as a repeated handshake flight. The pointer given to deliver is into buffer_, which the next
  // read overwrites, so it is valid only during the call.
  for (;;) {
    const int read = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
    if (read > 0) {
      deliver(buffer_.data(), static_cast<unsigned>(read));
      continue;
    }
    const int status = SSL_get_error(ssl_, read);
    if (status == SSL_ERROR_WANT_READ || status == SSL_ERROR_WANT_WRITE) return 0;
    // The peer's close notification; records ahead of it have already been delivered.
    if (status == SSL_ERROR_ZERO_RETURN) return 1;
    failed_ = true;
    error = SrtDtlsContext::OpenSslErrorText("DTLS decrypt failed");
    return 2;
  }
}

// The MTU less the record overhead of the negotiated cipher, so it has meaning only after the
// handshake.
std::size_t SrtDtlsSession::MaxPacketSize() const { return DTLS_get_data_mtu(ssl_); }

std::string SrtDtlsSession::Describe() const {
  std::string text = std::string(SSL_get_version(ssl_)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
  // The get1 call adds a reference, which X509_free below gives back.
  if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof(subject));
    text += std::string(", peer ") + subject;
    X509_free(peer);
  }
  return text;
}

}  // namespace orvex::srt_transport
