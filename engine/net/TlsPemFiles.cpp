#include "net/TlsPemFiles.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "system/BoundedFileRead.h"

namespace orvex {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Why a file named for a certificate or key could not be read, queued as a
// system error so that the caller's text of the queue names it (a missing
// file, a folder, a pipe, no permission) instead of an empty reason.
void QueueUnreadable(const std::string& path, BoundedRead result) {
  if (result == BoundedRead::kTooLarge) {
    ERR_raise_data(ERR_LIB_SYS, EFBIG, "more than %llu bytes",
                   static_cast<unsigned long long>(kMaxCertificateFileBytes));
    return;
  }
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) {
    ERR_raise(ERR_LIB_SYS, error.value());
  } else if (std::filesystem::is_directory(status)) {
    ERR_raise(ERR_LIB_SYS, EISDIR);
  } else if (!std::filesystem::is_regular_file(status)) {
    ERR_raise_data(ERR_LIB_SYS, EINVAL, "not a regular file");
  } else {
    ERR_raise(ERR_LIB_SYS, ::access(path.c_str(), R_OK) != 0 ? errno : EIO);
  }
}

// The file's bytes in a memory BIO; none when it cannot be read.
Bio ReadPem(const std::string& path, std::string& text) {
  if (path.empty()) {
    ERR_raise(ERR_LIB_SYS, ENOENT);
    return nullptr;
  }
  if (const BoundedRead result = ReadFileBounded(path, kMaxCertificateFileBytes, text); result != BoundedRead::kOk) {
    QueueUnreadable(path, result);
    return nullptr;
  }
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// True when the last PEM error is only the end of the blocks.
bool EndOfBlocks() {
  const unsigned long code = ERR_peek_last_error();
  if (ERR_GET_LIB(code) != ERR_LIB_PEM || ERR_GET_REASON(code) != PEM_R_NO_START_LINE) return false;
  ERR_clear_error();
  return true;
}

}  // namespace

bool UseCertificateChainPemFile(SSL_CTX* context, const std::string& path) {
  std::string text;
  Bio bio = ReadPem(path, text);
  if (!bio) return false;
  pem_password_cb* callback = SSL_CTX_get_default_passwd_cb(context);
  void* data = SSL_CTX_get_default_passwd_cb_userdata(context);
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, callback, data);
  if (leaf == nullptr) return false;
  const int used = SSL_CTX_use_certificate(context, leaf);
  X509_free(leaf);
  if (used != 1 || SSL_CTX_clear_chain_certs(context) != 1) return false;
  while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, callback, data)) {
    if (SSL_CTX_add0_chain_cert(context, link) != 1) {
      X509_free(link);
      return false;
    }
  }
  return EndOfBlocks();
}

bool UsePrivateKeyPemFile(SSL_CTX* context, const std::string& path) {
  std::string text;
  Bio bio = ReadPem(path, text);
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, SSL_CTX_get_default_passwd_cb(context),
                                          SSL_CTX_get_default_passwd_cb_userdata(context));
  OPENSSL_cleanse(text.data(), text.size());
  if (key == nullptr) return false;
  const int used = SSL_CTX_use_PrivateKey(context, key);
  EVP_PKEY_free(key);
  return used == 1;
}

bool LoadVerifyPemFile(SSL_CTX* context, const std::string& path) {
  std::string text;
  Bio bio = ReadPem(path, text);
  if (!bio) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int added = 0;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int stored = X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
    if (stored != 1) return false;
    ++added;
  }
  return EndOfBlocks() && added > 0;
}

}  // namespace orvex
