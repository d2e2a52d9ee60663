#pragma once

// The process-wide store of stream partners: the CA certificates of other
// administration domains whose cores may exchange stream keys with this core.
// Kept as one PEM file per partner in the folder "stream_partners" of the data
// folder, with the TLS client-roots bundle "client_roots.bundle" (the engine's
// configured CA file followed by every partner CA) that the gRPC listener
// verifies client certificates against.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct StreamPartner {
  std::string fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits
  std::string subject;      // RFC 2253
  std::string not_after;    // as ASN1_TIME_print prints it
  std::string pem;          // the certificate re-encoded as one PEM block
};

class StreamPartners {
 public:
  static StreamPartners& Instance();

  // The partner from the first certificate of the text; fills error and
  // returns nothing when it is not a PEM certificate or not a CA.
  static std::optional<StreamPartner> Parse(const std::string& pem, std::string& error);
  // The fingerprint of the first certificate of the text, empty when none.
  static std::string FingerprintOf(const std::string& pem);
  // Whether the first certificate of peer_pem verifies against the
  // certificates of ca_pem (any of them may end the chain), with those of
  // untrusted_pem (the peer's intermediates) as links only.
  static bool Verifies(const std::string& peer_pem, const std::string& ca_pem,
                       const std::string& untrusted_pem = {});
  // A fingerprint as this store writes it (lower-case hex digits, nothing
  // between them) from the forms people copy one in: upper case, and pairs
  // joined by ':' or spaces as "openssl x509 -fingerprint" prints them.
  static std::string CanonicalFingerprint(std::string_view text);

  // Reads the partner files of the folder, creating it when missing.
  void Load(const std::filesystem::path& folder);
  // Replaces the partner list; empty text on success, else the refusal.
  std::string Set(const std::vector<std::string>& pems);
  std::vector<StreamPartner> List() const;
  std::optional<std::string> PemOf(const std::string& fingerprint) const;
  std::string BundlePem() const;
  bool Empty() const;
  // The fingerprint of the partner that issued the peer's certificate; none
  // when the certificate verifies against the engine's own CA text.
  std::optional<std::string> PartnerOf(const std::string& peer_pem, const std::string& own_ca_pem,
                                       const std::string& untrusted_pem = {}) const;

  // Activates and writes the bundle; returns its path or empty text.
  std::string WriteClientRoots(const std::string& ca_file_path);
  bool ClientRootsActive() const;
  void RefreshClientRoots();
  // What a caller that set partners is told while they are not yet in force
  // for calls to this core: with partners, but no bundle (the listener was
  // built without a CA file or a partner), the listener's client roots take
  // them only when it is built again, at a restart. Empty otherwise.
  std::string RestartNote() const;

 private:
  StreamPartners() = default;
  std::string WriteClientRootsLocked();

  mutable std::mutex mutex_;
  std::filesystem::path folder_;
  std::vector<StreamPartner> partners_;
  std::optional<std::string> client_roots_base_;
};

}  // namespace orvex
