/*
 * Keeps the stream partners' CA certificates in memory, sorted by fingerprint, with one file for
 * each in a folder, and tells which partner a peer's certificate chains to. Load has to run first:
 * it sets the folder, without which Set returns an error and no client roots are written.
 * WriteClientRoots records the path of the core's own CA file; from then on Set and
 * RefreshClientRoots also rewrite the bundle that joins that CA with the partners. The folder, the
 * partners and the recorded path are shared state under mutex_, while certificate checks work on
 * copies outside it.
 */
#include "auth/StreamPartners.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include "auth/CertificateStore.h"
#include "config/StoredFileCondition.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"

namespace orvex {
namespace {

// The bundle lies in the same folder as the partners' files. Its extension is not ".pem", so Load
// does not read it as a partner and the clean-up in Set does not remove it.
constexpr char kBundleName[] = "client_roots.bundle";
// Raised, with the partner's fingerprint after it, when a partner's file was damaged.
constexpr char kStoredPartnerCondition[] = "grpc_auth/stored_stream_partner/";

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
// Frees the stack only: its certificates are owned elsewhere.
struct StackFree { void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads pem in place without copying it, so pem must outlive it. Null when the text holds
// no readable certificate.
X509Ptr FirstPartnerCertificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert;
}

// The loop ends at the first block that cannot be read, so certificates after a damaged one are
// not returned. Reaching the end of the text also leaves an error in OpenSSL's queue, which is why
// it is cleared even after success.
std::vector<X509Ptr> AllCertificates(const std::string& pem) {
  std::vector<X509Ptr> result;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return result;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) result.emplace_back(cert);
  ERR_clear_error();
  return result;
}

// The data still belongs to the BIO and has no closing zero, so it is copied out by its length.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// SHA-256 of the certificate as 64 lower-case hex digits without separators; a byte 0xA7 gives
// "a7". File names, condition names and comparisons all rely on this one form. Empty when the
// digest fails.
std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &size) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

bool LessByFingerprint(const StreamPartner& a, const StreamPartner& b) { return a.fingerprint < b.fingerprint; }

}  // namespace

StreamPartners& StreamPartners::Instance() {
  // Never deleted, so it can still be used while other static objects are destroyed at exit.
  static StreamPartners* instance = new StreamPartners();
  return *instance;
}

std::optional<StreamPartner> StreamPartners::Parse(const std::string& pem, std::string& error) {
  X509Ptr cert = FirstPartnerCertificate(pem);
  if (!cert) {
    error = "not a PEM certificate";
    return std::nullopt;
  }
  // Only 0 means that it is no CA. The other values tell how it qualifies, so a self-signed
  // version 1 certificate passes as well.
  if (X509_check_ca(cert.get()) == 0) {
    error = "not a CA certificate; import the partner Admin's certificate authority";
    return std::nullopt;
  }
  StreamPartner partner;
  partner.fingerprint = Fingerprint(cert.get());
  BioPtr subject(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(subject.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
  partner.subject = BioText(subject.get());
  BioPtr not_after(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(not_after.get(), X509_get0_notAfter(cert.get()));
  partner.not_after = BioText(not_after.get());
  BioPtr out(BIO_new(BIO_s_mem()));
  // The certificate is encoded anew instead of keeping the given text, so comments around it and
  // further certificates behind it do not reach the partner's file or the bundle.
  PEM_write_bio_X509(out.get(), cert.get());
  partner.pem = BioText(out.get());
  ERR_clear_error();
  return partner;
}

std::string StreamPartners::FingerprintOf(const std::string& pem) {
  X509Ptr cert = FirstPartnerCertificate(pem);
  return cert ? Fingerprint(cert.get()) : std::string();
}

bool StreamPartners::Verifies(const std::string& peer_pem, const std::string& ca_pem,
                              const std::string& untrusted_pem) {
  X509Ptr leaf = FirstPartnerCertificate(peer_pem);
  std::vector<X509Ptr> cas = AllCertificates(ca_pem);
  if (!leaf || cas.empty()) return false;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return false;
  for (auto& ca : cas) X509_STORE_add_cert(store.get(), ca.get());
  // Lets a chain end at any certificate in the store. A partner's CA that was itself issued by a
  // higher one thus suffices, without the root above it.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // These links only help to build the chain; trust comes from the store alone. The stack borrows
  // their pointers, so links is declared before the stack and the context, and is destroyed after
  // both.
  std::vector<X509Ptr> links = AllCertificates(untrusted_pem);
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!untrusted) return false;
  for (auto& link : links) sk_X509_push(untrusted.get(), link.get());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1) return false;
  bool verified = X509_verify_cert(context.get()) == 1;
  ERR_clear_error();
  return verified;
}

void StreamPartners::Load(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Each partner's file, and each one refused at an earlier start (it says so
  // again until it is removed).
  std::set<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code entry_ec;
    const std::string name = entry.path().filename().string();
    // For "ab12.pem.refused-1" the match is at 4, and the first 4 + 4 characters give "ab12.pem".
    // If that file exists too, the set keeps the path once.
    if (const std::size_t refused = name.find(".pem.refused-"); refused != std::string::npos)
      files.insert(folder / name.substr(0, refused + 4));
    if (entry.is_regular_file(entry_ec) && entry.path().extension() == ".pem") files.insert(entry.path());
  }
  std::vector<StreamPartner> loaded;
  for (const auto& file : files) {
    // A name is read as a fingerprint in any of its forms, as PemOf reads one
    // (upper case, pairs joined by colons, as openssl prints it), and a
    // damaged file's condition is the partner's whatever form named it, so
    // that setting the partner again clears it.
    const std::string named = CanonicalFingerprint(file.stem().string());
    // The check answers with the reason for a refusal, or with an empty string when the text holds
    // the very partner the file is named after. A valid certificate under another partner's name
    // is refused too.
    const StoredFile::Read stored = StoredFile::read(file.string(), [&named](std::string_view text) -> std::string {
      std::string error;
      const auto partner = Parse(std::string(text), error);
      if (!partner) return "holds no partner certificate: " + error;
      if (partner->fingerprint != named)
        return "holds the certificate of another partner (" + partner->fingerprint + ")";
      return {};
    });
    RaiseStoredFileCondition(stored, std::string(kStoredPartnerCondition) + named, SystemEventManager::Category::kSystem,
                             "A stream partner's certificate",
                             stored.outcome == StoredFile::Outcome::kRefused
                                 ? "Streams of the partner " + named + " are refused until it is set again"
                                 : std::string());
    if (stored.outcome != StoredFile::Outcome::kGood && stored.outcome != StoredFile::Outcome::kRestored) continue;
    std::string error;
    // Parsed a second time because the check above keeps nothing of its result.
    if (auto partner = Parse(stored.content, error)) loaded.push_back(std::move(*partner));
  }
  std::sort(loaded.begin(), loaded.end(), LessByFingerprint);
  // The files were read before the lock is taken, so other callers wait only for the swap.
  std::lock_guard<std::mutex> lock(mutex_);
  folder_ = folder;
  partners_ = std::move(loaded);
}

// Replaces the whole set, so an empty list removes every partner. The result is empty on success
// and an error text otherwise. All texts are parsed before anything is changed: one bad
// certificate among several leaves both the memory and the folder as they were.
std::string StreamPartners::Set(const std::vector<std::string>& pems) {
  std::vector<StreamPartner> accepted;
  for (const auto& pem : pems) {
    std::string error;
    auto partner = Parse(pem, error);
    if (!partner) return error;
    // The same certificate given twice is kept once.
    bool seen = std::any_of(accepted.begin(), accepted.end(),
                            [&](const StreamPartner& p) { return p.fingerprint == partner->fingerprint; });
    if (!seen) accepted.push_back(std::move(*partner));
  }
  std::sort(accepted.begin(), accepted.end(), LessByFingerprint);

  // Held through the disk work as well, so that two calls cannot mix their writes and removals.
  std::unique_lock<std::mutex> lock(mutex_);
  if (folder_.empty()) return "the partner store is not loaded";
  // The new files are written first and the old ones removed after, so a
  // failed write leaves the previous partner set whole on disk.
  std::vector<std::filesystem::path> added;
  for (const auto& partner : accepted) {
    auto path = folder_ / (partner.fingerprint + ".pem");
    std::error_code exists_ec;
    // Asked before the write, so that undoing a failure removes only files this call created. With
    // A in force and A, B, C given in that order, a failure at C removes B and leaves A.
    bool existed = std::filesystem::exists(path, exists_ec);
    // A partner's file holds what its name says and is not written again.
    if (!StoredFile::writeSeldom(path.string(), partner.pem, StoredFile::FileAccess::OwnerOnly)) {
      for (const auto& file : added) StoredFile::remove(file.string());
      return "could not save " + partner.fingerprint;
    }
    if (!existed) added.push_back(path);
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    if (entry.path().extension() != ".pem") continue;
    std::string stem = entry.path().stem().string();
    // The name is compared as it stands. A file named in upper case or with colons matches nothing
    // and is removed, but if its partner is kept, the loop above has already saved it under the
    // canonical name.
    bool kept = std::any_of(accepted.begin(), accepted.end(),
                            [&](const StreamPartner& p) { return p.fingerprint == stem; });
    if (!kept) StoredFile::remove(entry.path().string());
  }
  // A partner set again is in force from a good file: a damaged file's
  // condition of an earlier start (its streams refused until it is set again)
  // is no longer true.
  std::vector<std::string> conditions;
  // Collected before accepted is moved from, and cleared only after the unlock, so that the event
  // manager is not called with mutex_ held.
  for (const auto& partner : accepted) conditions.push_back(kStoredPartnerCondition + partner.fingerprint);
  partners_ = std::move(accepted);
  // Before WriteClientRoots has recorded a path there is no bundle to renew. A failure here does
  // not undo the set, which is already in force in memory and on disk; the caller only learns that
  // the bundle was not updated.
  const bool roots_failed = client_roots_base_ && WriteClientRootsLocked().empty();
  lock.unlock();
  for (const std::string& condition : conditions) SystemEventManager::Instance().Clear(condition);
  if (roots_failed) return "could not update the TLS client roots";
  return {};
}

std::vector<StreamPartner> StreamPartners::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return partners_;
}

// Turns "AB:0F" into "ab0f". Other characters stay as they are, so a text that is no fingerprint
// simply matches no partner.
std::string StreamPartners::CanonicalFingerprint(std::string_view text) {
  std::string canonical;
  canonical.reserve(text.size());
  for (const char c : text) {
    if (c == ':' || c == ' ' || c == '\t') continue;
    canonical += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return canonical;
}

std::optional<std::string> StreamPartners::PemOf(const std::string& fingerprint) const {
  const std::string wanted = CanonicalFingerprint(fingerprint);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& partner : partners_) {
    if (partner.fingerprint == wanted) return partner.pem;
  }
  return std::nullopt;
}

std::string StreamPartners::BundlePem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string bundle;
  // Each stored text comes from OpenSSL's PEM writer and ends with a line break, so the texts can
  // be joined directly.
  for (const auto& partner : partners_) bundle += partner.pem;
  return bundle;
}

bool StreamPartners::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return partners_.empty();
}

std::optional<std::string> StreamPartners::PartnerOf(const std::string& peer_pem, const std::string& own_ca_pem,
                                                     const std::string& untrusted_pem) const {
  // The own CA comes first: a peer it verifies is no partner, even if a partner's CA would verify
  // it too. Nothing is thus the answer both for an own peer and for one that nobody vouches for.
  if (!own_ca_pem.empty() && Verifies(peer_pem, own_ca_pem, untrusted_pem)) return std::nullopt;
  // Works on a copy, so that the slow chain checks do not hold mutex_.
  std::vector<StreamPartner> partners = List();
  for (const auto& partner : partners) {
    if (Verifies(peer_pem, partner.pem, untrusted_pem)) return partner.fingerprint;
  }
  return std::nullopt;
}

std::string StreamPartners::WriteClientRoots(const std::string& ca_file_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With neither a CA file nor a partner the path stays unrecorded, and ClientRootsActive keeps
  // answering false. An empty path with partners is recorded, and differs from none: the bundle is
  // then active.
  if (folder_.empty() || (ca_file_path.empty() && partners_.empty())) return {};
  client_roots_base_ = ca_file_path;
  return WriteClientRootsLocked();
}

bool StreamPartners::ClientRootsActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_roots_base_.has_value();
}

std::string StreamPartners::RestartNote() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The note is due only when there are partners but no bundle was set up for the TLS to read.
  if (partners_.empty() || client_roots_base_) return {};
  return "stream partner CAs reach this core's TLS only after it restarts";
}

void StreamPartners::RefreshClientRoots() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reads the CA file again, so that a change in it reaches the bundle.
  if (client_roots_base_) WriteClientRootsLocked();
}

// The caller must hold mutex_. It is not recursive, so this method may not call List or BundlePem
// and joins the partners itself.
std::string StreamPartners::WriteClientRootsLocked() {
  if (folder_.empty() || !client_roots_base_) return {};
  // The CA file as every verifier reads it: a pipe or a device named there
  // holds no thread (the API port's start waits on this).
  std::string bundle = CertificateStore::ReadVerifyingCa(*client_roots_base_).pem;
  // Without a line break the CA's END line and the first partner's BEGIN line would run together,
  // and a PEM reader would miss that partner.
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  for (const auto& partner : partners_) bundle += partner.pem;
  std::filesystem::path path = folder_ / kBundleName;
  if (!OrvexCoreUtilities::writeFileAtomically(path.string(), bundle, false,
                                               OrvexCoreUtilities::FileAccess::OwnerOnly)) {
    return {};
  }
  return path.string();
}

}  // namespace orvex
