#pragma once

// Certificates for the tests, made by the openssl command line in a private
// temporary folder: CAs, and leaves signed by them with chosen URIs and serials.

#include <filesystem>
#include <string>

#include "support/TempFolder.h"

namespace orvex::testing {

class TestCertificates {
 public:
  TestCertificates() = default;

  const std::filesystem::path& folder() const { return folder_; }

  // A self-signed CA; files <name>.pem and <name>.key. Returns the PEM path.
  std::filesystem::path MakeCa(const std::string& name);
  // A leaf signed by the CA <ca>: subject alternative names as given in the
  // OpenSSL syntax ("DNS:localhost,IP:127.0.0.1" or "URI:urn:orvex:core:ab").
  std::filesystem::path MakeLeaf(const std::string& name, const std::string& ca, const std::string& san,
                                 const std::string& serial_hex, int days = 2);

  std::filesystem::path Pem(const std::string& name) const { return folder_ / (name + ".pem"); }
  std::filesystem::path Key(const std::string& name) const { return folder_ / (name + ".key"); }
  std::string PemText(const std::string& name) const;
  std::string KeyText(const std::string& name) const;

 private:
  TempFolder temp_;
  std::filesystem::path folder_ = temp_.path();
};

// Older names of the shared file helpers, kept for the listener tests.
inline std::string ReadText(const std::filesystem::path& path) { return ReadWholeFile(path); }
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  WriteWholeFile(path, text);
}

}  // namespace orvex::testing
