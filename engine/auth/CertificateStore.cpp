#include "auth/CertificateStore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include "events/SystemEventManager.h"
#include "auth/GrpcAuth.h"
#include "auth/StreamPartners.h"
#include "config/ConfigValueError.h"
#include "config/StoredFileCondition.h"
#include "config/IniDocument.h"
#include "config/HostText.h"
#include "config/SystemConfig.h"
#include "config/WebPanelConfig.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "system/BoundedFileRead.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;
using PrivateKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MemoryBioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr char kCertsFolder[] = "certs";
constexpr char kCurrent[] = "current";
constexpr char kCurrentTmp[] = ".current.tmp";
constexpr char kWebFolder[] = "web";
constexpr char kLocalCaFolder[] = "local-ca";
constexpr char kPendingKey[] = "pending.key";
constexpr char kServerCrt[] = "server.crt";
constexpr char kServerKey[] = "server.key";
constexpr char kCaCrt[] = "ca.crt";
constexpr char kCaKey[] = "ca.key";
constexpr char kSourceFile[] = "source";
// The SHA-256 digest of each other file of a version, written with it.
constexpr char kSumsFile[] = "sums";
constexpr char kCoreUriPrefix[] = "urn:orvex:core:";
constexpr char kNoConfiguration[] = "the certificate store was not given its configuration";
constexpr char kOrganization[] = "Orvex Audio";
// Issued certificates and the CA are valid from this long before they are made.
constexpr long kBackdateSeconds = 3600;
// Version folders kept per slot.
constexpr std::size_t kVersionsKept = 3;

CertificatePtr NoCertificate() { return CertificatePtr(nullptr, &X509_free); }
PrivateKeyPtr NoKey() { return PrivateKeyPtr(nullptr, &EVP_PKEY_free); }

// Regular files only, of a bounded size, as the API's port reads them: a
// pipe or a device named as a certificate holds no thread.
std::string ReadBounded(const std::string& path) {
  if (path.empty()) return {};
  std::string text;
  if (ReadFileBounded(path, CertificateStore::kMaxFileBytes, text) != BoundedRead::kOk) return {};
  return text;
}

// Why PEM text the store made or was given is more than it installs; empty
// when it is not.
std::string OverPemBound(const std::string& what, std::size_t bytes) {
  if (bytes <= CertificateStore::kMaxPemBytes) return {};
  return what + " would be " + std::to_string(bytes) + " bytes of PEM, over the " +
         std::to_string(CertificateStore::kMaxPemBytes) + " bytes a certificate file may hold";
}

// The CA file the core's settings name, whose certificates a new core
// version carries on: false, with why, when it is named and cannot be read
// or is damaged. Such a version would leave the settings without the file,
// or without the certificates at and after the damage, and no one told.
bool ReadCarriedCa(const std::string& ca_cert_file, std::string& text, std::string& error) {
  const CertificateStore::VerifyingCa ca = CertificateStore::ReadVerifyingCa(ca_cert_file);
  text = ca.pem;
  if (!ca.unreadable()) return true;
  error = "the CA certificate file " + ca_cert_file + " (certificates.ca_cert_file) " + ca.Problem();
  return false;
}

MemoryBioPtr MemoryBio(const std::string& text) {
  return MemoryBioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string MemoryBioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Supplies no pass phrase, so an encrypted key fails to load instead of prompting.
int NoPassword(char*, int, int, void*) { return -1; }

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::vector<CertificatePtr> ParseCertificates(const std::string& pem) {
  std::vector<CertificatePtr> certificates;
  MemoryBioPtr bio = MemoryBio(pem);
  while (bio) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, &NoPassword, nullptr);
    if (certificate == nullptr) break;
    certificates.emplace_back(certificate, &X509_free);
  }
  ERR_clear_error();
  return certificates;
}

// The certificate blocks of a PEM text, readable or not. ParseCertificates
// stops at the first that does not read: a sent chain or bundle holding more
// lost a certificate, and every one after it, on the way.
std::size_t CertificateBlocks(const std::string& pem) {
  std::size_t blocks = 0;
  for (const std::string_view begin : {"-----BEGIN CERTIFICATE-----", "-----BEGIN X509 CERTIFICATE-----"}) {
    for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + begin.size())) ++blocks;
  }
  return blocks;
}

PrivateKeyPtr ParseKey(const std::string& pem) {
  MemoryBioPtr bio = MemoryBio(pem);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr) : nullptr;
  if (key == nullptr) ERR_clear_error();
  return PrivateKeyPtr(key, &EVP_PKEY_free);
}

bool KeyBelongs(X509* certificate, EVP_PKEY* key) {
  bool belongs = certificate != nullptr && key != nullptr && X509_check_private_key(certificate, key) == 1;
  ERR_clear_error();
  return belongs;
}

std::string NameText(const X509_NAME* name) {
  MemoryBioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || name == nullptr) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  return MemoryBioText(bio.get());
}

int64_t TimeMs(const ASN1_TIME* time) {
  std::tm calendar{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &calendar) != 1) return 0;
  return static_cast<int64_t>(timegm(&calendar)) * 1000;
}

std::string FormatDate(int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm calendar{};
  gmtime_r(&seconds, &calendar);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &calendar);
  return text;
}

std::string Sha256Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) {
    ERR_clear_error();
    return {};
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

std::string ToPem(X509* certificate) {
  MemoryBioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  return MemoryBioText(bio.get());
}

std::string ToPem(EVP_PKEY* key) {
  MemoryBioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return MemoryBioText(bio.get());
}

std::string ToPem(X509_REQ* request) {
  MemoryBioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request) != 1) return {};
  return MemoryBioText(bio.get());
}

CertificateInfo Info(X509* certificate) {
  CertificateInfo info;
  info.subject = NameText(X509_get_subject_name(certificate));
  info.issuer = NameText(X509_get_issuer_name(certificate));
  info.not_before_unix_ms = TimeMs(X509_get0_notBefore(certificate));
  info.not_after_unix_ms = TimeMs(X509_get0_notAfter(certificate));
  info.sha256_fingerprint = Sha256Fingerprint(certificate);
  info.self_signed = X509_self_signed(certificate, 0) == 1;
  info.is_ca = X509_check_ca(certificate) > 0;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_DNS || name->type == GEN_URI) {
        const ASN1_IA5STRING* text = name->type == GEN_DNS ? name->d.dNSName : name->d.uniformResourceIdentifier;
        std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                          static_cast<std::size_t>(ASN1_STRING_length(text)));
        (name->type == GEN_DNS ? info.dns_names : info.uris).push_back(std::move(value));
      } else if (name->type == GEN_IPADD) {
        const unsigned char* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
        const int length = ASN1_STRING_length(name->d.iPAddress);
        char text[INET6_ADDRSTRLEN] = {};
        if (length == 4 && inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr) {
          info.ip_addresses.emplace_back(text);
        } else if (length == 16 && inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr) {
          info.ip_addresses.emplace_back(text);
        }
      }
    }
    GENERAL_NAMES_free(names);
  }
  ERR_clear_error();
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr), &BN_free);
  if (number) {
    char* hex = BN_bn2hex(number.get());
    if (hex != nullptr) info.serial = GrpcAuth::NormalizeSerial(hex);
    OPENSSL_free(hex);
  }
  ERR_clear_error();
  return info;
}

// Whether the file lies below the folder, judged on their paths: a path the
// settings give relatively is the data folder's (the working folder, where
// the listeners open it), taken as the store names that folder (a link's
// name is not the working folder's resolved one), and "current.old" is
// another folder than "current".
bool LiesIn(const std::string& file, const std::string& folder) {
  if (folder.empty()) return false;
  fs::path named(file);
  if (named.is_relative()) named = fs::path(OrvexCoreUtilities::orvexStorageFolder()) / named;
  std::error_code error;
  const fs::path file_path = fs::absolute(named, error).lexically_normal();
  if (error) return false;
  const fs::path folder_path = fs::absolute(folder, error).lexically_normal();
  if (error) return false;
  const fs::path inside = file_path.lexically_relative(folder_path);
  return !inside.empty() && inside != "." && *inside.begin() != "..";
}

CertificateSource SourceOf(const std::string& certificate_file, const std::string& current_folder) {
  if (certificate_file.empty()) return CertificateSource::None;
  if (!LiesIn(certificate_file, current_folder)) return CertificateSource::External;
  const std::string source = ReadBounded((fs::path(current_folder) / kSourceFile).string());
  return source.rfind("generated", 0) == 0 ? CertificateSource::Generated : CertificateSource::Uploaded;
}

// Creates or truncates the file and flushes it to disk; a private file is
// owner-only before the first byte is written. A link at the path is never followed.
bool WriteFile(const std::string& path, const std::string& text, bool owner_only) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0644);
  if (fd < 0) return false;
  if (owner_only) ::fchmod(fd, S_IRUSR | S_IWUSR);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // On disk before "current" is switched to the version that holds it.
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

std::string VerifyChain(X509* leaf, const std::vector<X509*>& intermediates, const std::vector<X509*>& cas) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* stack) { sk_X509_free(stack); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
  if (!store || !untrusted || !context) return "out of memory";
  for (X509* ca : cas) X509_STORE_add_cert(store.get(), ca);
  for (X509* intermediate : intermediates) sk_X509_push(untrusted.get(), intermediate);
  std::string error;
  if (X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1) {
    error = OpenSslError();
  } else if (X509_verify_cert(context.get()) != 1) {
    error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  }
  ERR_clear_error();
  return error;
}

void PruneVersions(const fs::path& slot_folder, const fs::path& keep) {
  std::vector<fs::path> versions;
  std::error_code ec;
  for (fs::directory_iterator it(slot_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 2 || name[0] != 'v') continue;
    std::error_code status_error;
    if (it->is_symlink(status_error) || !it->is_directory(status_error)) continue;
    versions.push_back(it->path());
  }
  std::sort(versions.begin(), versions.end());
  std::size_t remaining = versions.size();
  for (const auto& version : versions) {
    if (remaining <= kVersionsKept) break;
    if (version == keep) continue;
    std::error_code ignored;
    fs::remove_all(version, ignored);
    --remaining;
  }
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The text of a version's "sums": one line per file, its digest, a space and its name.
std::string SumsText(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string text;
  for (const auto& [name, content] : files) text += Sha256Hex(content) + " " + name + "\n";
  return text;
}

// How many PEM blocks of the kind the text begins.
std::size_t PemBlocks(const std::string& text, const std::string& kind) {
  const std::string begin = "-----BEGIN " + kind + "-----";
  std::size_t count = 0;
  for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + begin.size())) ++count;
  return count;
}

// Why a version folder's material cannot be used, in words that follow its
// path; empty when it can.
std::string VersionProblem(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return "is not a folder";
  std::map<std::string, std::string> files;
  for (const char* name : {kServerCrt, kServerKey, kCaCrt, kSourceFile}) {
    if (!fs::exists(folder / name, ec)) continue;
    std::ifstream in(folder / name, std::ios::binary);
    if (!in) return std::string("cannot read ") + name;
    std::ostringstream text;
    text << in.rdbuf();
    files[name] = text.str();
  }
  if (fs::exists(folder / kSumsFile, ec)) {
    const std::string sums = ReadBounded((folder / kSumsFile).string());
    std::map<std::string, std::string> listed;
    std::istringstream lines(sums);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t space = line.find(' ');
      if (space != 64) return std::string("has a damaged ") + kSumsFile + " file";
      listed[line.substr(space + 1)] = line.substr(0, space);
    }
    if (sums.empty() || sums.back() != '\n') return std::string("has a damaged ") + kSumsFile + " file";
    for (const auto& [name, content] : files) {
      const auto digest = listed.find(name);
      if (digest == listed.end()) return name + " is not among the digests written with the version";
      if (digest->second != Sha256Hex(content)) return name + " differs from the digest written with it";
    }
    for (const auto& [name, digest] : listed) {
      if (!files.count(name)) return name + " is missing";
    }
  }
  const auto chain_file = files.find(kServerCrt);
  if (chain_file == files.end() || chain_file->second.empty()) return std::string(kServerCrt) + " is missing or empty";
  const std::vector<CertificatePtr> chain = ParseCertificates(chain_file->second);
  if (chain.empty() || chain.size() != PemBlocks(chain_file->second, "CERTIFICATE")) {
    return std::string(kServerCrt) + " holds a certificate that does not parse";
  }
  const auto key_file = files.find(kServerKey);
  if (key_file == files.end() || key_file->second.empty()) return std::string(kServerKey) + " is missing or empty";
  const PrivateKeyPtr key = ParseKey(key_file->second);
  if (!key) return std::string(kServerKey) + " does not parse as a private key";
  if (!KeyBelongs(chain.front().get(), key.get())) return std::string(kServerKey) + " does not belong to the certificate";
  if (const auto ca = files.find(kCaCrt); ca != files.end()) {
    const std::vector<CertificatePtr> bundle = ParseCertificates(ca->second);
    if (bundle.empty() || bundle.size() != PemBlocks(ca->second, "CERTIFICATE")) {
      return std::string(kCaCrt) + " holds a certificate that does not parse";
    }
  }
  return {};
}

// The slot's version folders, newest first.
std::vector<fs::path> VersionsNewestFirst(const fs::path& slot_folder) {
  std::vector<std::pair<long long, fs::path>> versions;
  std::error_code ec;
  for (fs::directory_iterator it(slot_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 2 || name[0] != 'v' ||
        !std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code status_error;
    if (it->is_symlink(status_error) || !it->is_directory(status_error)) continue;
    versions.emplace_back(std::atoll(name.c_str() + 1), it->path());
  }
  std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> paths;
  for (auto& version : versions) paths.push_back(std::move(version.second));
  return paths;
}

// A name for a damaged "current" folder of copies kept aside.
fs::path AsideName(const fs::path& current) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return current.parent_path() / (current.filename().string() + ".damaged-" + std::to_string(now));
}

// Points the slot's "current" at the version: a relative link replaced in one
// step, or, where links can't be made, a folder of copies. With keep_aside a
// "current" that is a folder of copies is first renamed aside whole. With
// keep_link a "current" that is a link, which names a good version, stays as
// it is when the new link can't be made (a full disk): links work here, and
// copies in its place could be cut off by the same fault. Empty text on
// success, else why not.
std::string PointCurrentAt(const fs::path& slot_folder, const fs::path& version, bool keep_aside, bool keep_link) {
  std::error_code ignored;
  const fs::path current = slot_folder / kCurrent;
  const fs::path current_tmp = slot_folder / kCurrentTmp;
  const bool copies = !fs::is_symlink(current, ignored) && fs::is_directory(current, ignored);
  if (keep_aside && copies) {
    std::error_code ec;
    fs::rename(current, AsideName(current), ec);
    if (ec) return "could not keep " + current.string() + " aside: " + ec.message();
  }
  fs::remove(current_tmp, ignored);
  std::error_code link_error;
  fs::create_directory_symlink(version.filename(), current_tmp, link_error);
  if (!link_error) fs::rename(current_tmp, current, link_error);
  if (!link_error) return {};
  fs::remove(current_tmp, ignored);
  if (keep_link && fs::is_symlink(current, ignored))
    return "could not write " + current_tmp.string() + ": " + link_error.message();
  // No links here: "current" becomes a folder of copies.
  if (fs::is_symlink(current, ignored)) fs::remove(current, ignored);
  fs::create_directories(current, ignored);
  for (const char* name : {kServerCrt, kServerKey, kCaCrt, kSourceFile, kSumsFile}) {
    const fs::path target = current / name;
    std::error_code ec;
    if (fs::exists(version / name, ignored)) {
      const fs::path temporary = current / (std::string(name) + ".tmp");
      fs::copy_file(version / name, temporary, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::rename(temporary, target, ec);
    } else {
      fs::remove(target, ignored);
    }
    if (ec) return "could not write " + target.string() + ": " + ec.message();
  }
  return {};
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool IsIpAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool IsDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '*') return false;
  }
  return true;
}

std::string CoreUri() {
  const std::string& id = GrpcAuth::Instance().core_id();
  return id.empty() ? std::string() : kCoreUriPrefix + id;
}

// A common name holds at most 64 characters (the bound OpenSSL enforces).
constexpr std::size_t kCommonNameCharacters = 64;

std::size_t Utf8Characters(const std::string& text) {
  std::size_t characters = 0;
  for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return characters;
}

// The local CA's name carries the host's in brackets, and a host name may have
// as many characters as a common name: the host's name is cut, at a
// character's start, to the room the prefix leaves, so that a long host name
// never keeps the CA from being made.
std::string LocalCaName(const std::string& host) {
  const std::string prefix = "Orvex Core local CA";
  if (host.empty()) return prefix;
  const std::size_t room = kCommonNameCharacters - prefix.size() - 3;
  std::size_t end = 0;
  std::size_t characters = 0;
  while (end < host.size()) {
    if ((static_cast<unsigned char>(host[end]) & 0xC0) != 0x80 && characters++ == room) break;
    ++end;
  }
  return prefix + " (" + host.substr(0, end) + ")";
}

std::string CommonName(const CertificateStore::GenerateOptions& options) {
  if (!options.common_name.empty()) return options.common_name;
  std::string host = HostName();
  return host.empty() ? std::string("orvex-core") : host;
}

// The first of each name kept, in order; one pass, however many names come.
void RemoveRepeats(std::vector<std::string>& list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> unique;
  for (auto& entry : list) {
    if (seen.insert(entry).second) unique.push_back(std::move(entry));
  }
  list = std::move(unique);
}

bool SubjectAltNames(const CertificateStore::GenerateOptions& options, const SystemConfigBase& settings,
                     std::string& text, std::string& error) {
  // The requested common name is judged with the other names, before a CA or
  // a key is made for it.
  if (Utf8Characters(options.common_name) > kCommonNameCharacters) {
    error = "the common name " + QuotedForRefusal(options.common_name) + " is longer than the " +
            std::to_string(kCommonNameCharacters) + " characters a certificate's name holds";
    return false;
  }
  // A line break or other control character has no place in a certificate's
  // name, and a name holding one would be shown and logged as if it were two.
  for (std::size_t at = 0; at < options.common_name.size(); ++at) {
    const auto c = static_cast<unsigned char>(options.common_name[at]);
    if (c < 0x20 || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c);
      error = "the common name holds a control character (" + std::string(code) + " at byte " +
              std::to_string(at + 1) + "), which a certificate's name may not hold";
      return false;
    }
  }
  std::vector<std::string> dns{"localhost"};
  std::vector<std::string> ips{"127.0.0.1"};
  const std::string host = HostName();
  if (!host.empty()) dns.push_back(host);
  if (!settings.mdns_host_name.empty()) dns.push_back(MdnsHostName(settings.mdns_host_name));
  for (const auto& address : {settings.audio_interface_address, settings.ptp_interface_address}) {
    const std::string ip = interfaceIpv4Text(address);
    if (IsIpAddress(ip)) ips.push_back(ip);
  }
  for (const auto& name : options.dns_names) {
    if (!IsDnsName(name)) {
      error = QuotedForRefusal(name) + " is not a DNS name";
      return false;
    }
    dns.push_back(name);
  }
  for (const auto& address : options.ip_addresses) {
    if (!IsIpAddress(address)) {
      error = QuotedForRefusal(address) + " is not an IP address";
      return false;
    }
    ips.push_back(address);
  }
  RemoveRepeats(dns);
  RemoveRepeats(ips);
  text.clear();
  for (const auto& name : dns) text += (text.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ips) text += ",IP:" + ip;
  const std::string uri = CoreUri();
  if (!uri.empty()) text += ",URI:" + uri;
  return true;
}

PrivateKeyPtr MakeKey() { return PrivateKeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

using Extensions = std::vector<std::pair<const char*, std::string>>;

CertificatePtr MakeCertificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* signing_key,
                        int32_t days, const Extensions& extensions) {
  CertificatePtr certificate(X509_new(), &X509_free);
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) return NoCertificate();
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return NoCertificate();
  serial_bytes[0] &= 0x7F;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr), &BN_free);
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
    return NoCertificate();
  }
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kBackdateSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(days) * 86400) == nullptr) {
    return NoCertificate();
  }
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kOrganization),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1) {
    return NoCertificate();
  }
  if (X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1 ||
      X509_set_pubkey(certificate.get(), key) != 1) {
    return NoCertificate();
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : certificate.get(), certificate.get(), nullptr, nullptr, 0);
  for (const auto& [name, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_nconf(nullptr, &context, name, value.c_str());
    if (extension == nullptr) return NoCertificate();
    const bool added = X509_add_ext(certificate.get(), extension, -1) == 1;
    X509_EXTENSION_free(extension);
    if (!added) return NoCertificate();
  }
  if (X509_sign(certificate.get(), signing_key, EVP_sha256()) <= 0) return NoCertificate();
  return certificate;
}

// The first certificate of the text, or none.
CertificatePtr FirstCertificate(const std::string& pem) {
  auto certificates = ParseCertificates(pem);
  if (certificates.empty()) return NoCertificate();
  return std::move(certificates.front());
}

bool Expired(X509* certificate) {
  int day = 0;
  int seconds = 0;
  // A time that can't be compared passes.
  if (ASN1_TIME_diff(&day, &seconds, nullptr, X509_get0_notAfter(certificate)) != 1) return false;
  return day < 0 || seconds < 0;
}

bool NotYetValid(X509* certificate) {
  int day = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&day, &seconds, nullptr, X509_get0_notBefore(certificate)) != 1) return false;
  return day > 0 || seconds > 0;
}

// Why the TLS library would not serve this chain and key, as a listener's
// context takes them (a key too small for its security level, a chain
// certificate signed with a digest it no longer trusts); empty when it would.
// Such a pair parses and matches, so nothing else tells: the listener keeps
// serving what it served before.
std::string ServingProblem(const std::vector<CertificatePtr>& chain, EVP_PKEY* key) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!context) return {};
  std::string problem;
  if (SSL_CTX_use_certificate(context.get(), chain.front().get()) != 1) {
    problem = "the TLS library refuses to serve the certificate: " + OpenSslError();
  } else {
    for (std::size_t i = 1; i < chain.size() && problem.empty(); ++i)
      if (SSL_CTX_add1_chain_cert(context.get(), chain[i].get()) != 1)
        problem = "the TLS library refuses to serve the certificate chain: " + OpenSslError();
    if (problem.empty() && SSL_CTX_use_PrivateKey(context.get(), key) != 1)
      problem = "the TLS library refuses to serve the private key: " + OpenSslError();
  }
  ERR_clear_error();
  return problem;
}

// Why the pair would make no TLS listener when one starts with it, nor be
// taken by one that reads its files again (which then goes on with the pair
// it loaded before); empty when it would: both files hold PEM, the key belongs
// to the first certificate and the TLS library serves them.
std::string PairProblemOf(const CertificateStore::Paths& paths) {
  std::error_code missing;
  for (const auto& [what, file] : {std::pair{"certificate", &paths.certificate_file},
                                   std::pair{"key", &paths.private_key_file}})
    if (!fs::is_regular_file(*file, missing)) return std::string("the ") + what + " " + *file + " is not there";
  const std::string chain_text = ReadBounded(paths.certificate_file);
  const std::vector<CertificatePtr> chain = ParseCertificates(chain_text);
  if (chain.empty()) return "the certificate " + paths.certificate_file + " is damaged: it holds no PEM certificate";
  // Served as the certificates before it, the chain would end short of what
  // the clients need to verify it.
  if (CertificateBlocks(chain_text) > chain.size())
    return "the certificate " + paths.certificate_file + " is damaged: certificate " + std::to_string(chain.size() + 1) +
           " of the chain is not a readable PEM certificate";
  const PrivateKeyPtr key = ParseKey(ReadBounded(paths.private_key_file));
  if (!key)
    return "the key " + paths.private_key_file + " is damaged: it holds no PEM private key without a passphrase";
  if (!KeyBelongs(chain.front().get(), key.get()))
    return "the key " + paths.private_key_file + " does not belong to the certificate " + paths.certificate_file;
  if (const std::string problem = ServingProblem(chain, key.get()); !problem.empty())
    return "the certificate " + paths.certificate_file + " cannot be served: " + problem;
  return {};
}

void RaiseUnusableCondition(const std::map<std::string, std::string>& findings) {
  auto& events = SystemEventManager::Instance();
  if (findings.empty()) {
    events.Clear(CertificateStore::kUnusableCondition);
    return;
  }
  std::string detail;
  for (const auto& [name, finding] : findings) detail += (detail.empty() ? "" : " ") + finding;
  events.Raise(CertificateStore::kUnusableCondition, SystemEventManager::Severity::kWarning,
               SystemEventManager::Category::kSystem, "A TLS certificate file is damaged", detail);
}

void RaiseRestartCondition(const std::set<std::string>& names) {
  auto& events = SystemEventManager::Instance();
  if (names.empty()) {
    events.Clear(CertificateStore::kRestartCondition);
    return;
  }
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  events.Raise(CertificateStore::kRestartCondition, SystemEventManager::Severity::kWarning,
               SystemEventManager::Category::kSystem, "Restart to apply the new TLS certificate",
               "Still on the old certificate or plaintext: " + joined);
}

// The local CA as stored: its key and certificate, each a stored file with
// its last good generation beside it. Peers, browsers and the Admin trust
// this CA by its fingerprint, so a file of it that is damaged, unreadable or
// missing beside the other is never taken for no CA (which would make a new
// one in silence): it is replaced by its last good generation or refused.
struct StoredLocalCa {
  CertificatePtr certificate = NoCertificate();
  PrivateKeyPtr key = NoKey();
  // Why the stored CA can't be used; empty when it can, or when neither file
  // is there (no CA was made here yet).
  std::string problem;
};

StoredLocalCa ReadStoredLocalCa(const fs::path& folder) {
  StoredLocalCa ca;
  const StoredFile::Read key = StoredFile::read((folder / kCaKey).string(), [](std::string_view text) {
    return ParseKey(std::string(text)) ? std::string() : std::string("holds no PEM private key without a passphrase");
  });
  const StoredFile::Read certificate = StoredFile::read((folder / kCaCrt).string(), [](std::string_view text) {
    return FirstCertificate(std::string(text)) ? std::string() : std::string("holds no PEM certificate");
  });
  ERR_clear_error();
  const std::string refused =
      "No certificate is issued from the local CA until GenerateCertificates asks for a new one (new_ca), which "
      "every peer, browser and Admin that trusts this one must then be given.";
  RaiseStoredFileCondition(key, CertificateStore::kLocalCaKeyCondition, SystemEventManager::Category::kSystem,
                           "The local CA's key", key.alarm() ? refused : std::string());
  RaiseStoredFileCondition(certificate, CertificateStore::kLocalCaCertificateCondition,
                           SystemEventManager::Category::kSystem, "The local CA's certificate",
                           certificate.alarm() ? refused : std::string());
  const auto usable = [](const StoredFile::Read& read) {
    return read.outcome == StoredFile::Outcome::kGood || read.outcome == StoredFile::Outcome::kRestored;
  };
  if (key.outcome == StoredFile::Outcome::kMissing && certificate.outcome == StoredFile::Outcome::kMissing) return ca;
  for (const auto& [read, what] : {std::pair{&key, "key"}, std::pair{&certificate, "certificate"}}) {
    if (usable(*read)) continue;
    ca.problem = read->outcome == StoredFile::Outcome::kMissing ? "its " + std::string(what) + " " + read->path +
                                                                      " is not there"
                                                                : read->damage;
    return ca;
  }
  ca.key = ParseKey(key.content);
  ca.certificate = FirstCertificate(certificate.content);
  if (!ca.key || !ca.certificate || !KeyBelongs(ca.certificate.get(), ca.key.get())) {
    ca.problem = "its key " + key.path + " does not belong to its certificate " + certificate.path;
    ca.key = NoKey();
    ca.certificate = NoCertificate();
  }
  ERR_clear_error();
  return ca;
}

// The damaged copies of a key or CA file that a read refused and kept aside
// ("<name>.refused-<time>"): a later read reports them until they go, and
// once the key or CA they held is replaced they tell nothing more.
void RemoveRefusedCopies(const std::string& path) {
  const fs::path file(path);
  const std::string prefix = file.filename().string() + ".refused-";
  std::error_code ec;
  std::vector<fs::path> refused;
  for (fs::directory_iterator it(file.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) refused.push_back(it->path());
  for (const fs::path& copy : refused) fs::remove(copy, ec);
}

// A key or CA file written anew: twice, so that its last good generation is
// the same text (not the key or CA it replaces). A failed first write leaves
// the file and its generations as they were.
bool WriteStoredTwice(const std::string& path, const std::string& text, StoredFile::FileAccess access,
                      std::string& error) {
  if (!StoredFile::write(path, text, false, access, &error)) return false;
  (void)StoredFile::write(path, text, false, access);
  RemoveRefusedCopies(path);
  return true;
}

// Writes a local CA made here or copied from the active core, the key first.
std::string WriteStoredLocalCa(const fs::path& folder, const std::string& key_pem, const std::string& certificate_pem) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  for (const auto& [name, text, access] :
       {std::tuple{kCaKey, &key_pem, StoredFile::FileAccess::OwnerOnly},
        std::tuple{kCaCrt, &certificate_pem, StoredFile::FileAccess::Default}}) {
    const std::string path = (folder / name).string();
    if (std::string error; !WriteStoredTwice(path, *text, access, error))
      return "could not write " + path + (error.empty() ? std::string() : ": " + error);
  }
  // A new CA is good: what was found of the one it replaced no longer stands.
  SystemEventManager::Instance().Clear(CertificateStore::kLocalCaKeyCondition);
  SystemEventManager::Instance().Clear(CertificateStore::kLocalCaCertificateCondition);
  return {};
}

}  // namespace

std::string CertificateStore::ReadFile(const std::string& path) { return ReadBounded(path); }

CertificateStore::VerifyingCa CertificateStore::ReadVerifyingCa(const std::string& path) {
  VerifyingCa ca;
  ca.path = path;
  if (!path.empty()) ca.pem = ReadBounded(path);
  if (ca.pem.empty()) return ca;
  const std::size_t read = ParseCertificates(ca.pem).size();
  if (CertificateBlocks(ca.pem) > read) {
    ca.damage = "CA certificate " + std::to_string(read + 1) + " of the file is not a readable PEM certificate";
  } else if (read == 0) {
    ca.damage = "it holds no PEM certificate";
  }
  if (!ca.damage.empty()) ca.pem.clear();
  return ca;
}

std::string CertificateStore::VerifyingCa::Problem() const {
  if (!unreadable()) return {};
  return damage.empty() ? std::string("could not be read") : "is damaged (" + damage + ")";
}

const std::string& CertificateStore::VerifyingCa::ClientRoots() const {
  if (!unreadable()) return pem;
  static const std::string lone_root = [] {
    const PrivateKeyPtr key = MakeKey();
    if (!key) return std::string();
    const CertificatePtr root =
        MakeCertificate(key.get(), "Verifies no peer", nullptr, key.get(), 1, {{"basicConstraints", "critical,CA:TRUE"}});
    ERR_clear_error();
    // Text that holds no certificate still gives no default roots: the
    // channel then makes no TLS at all.
    return root ? ToPem(root.get()) : std::string("no root could be made");
  }();
  return lone_root;
}

std::string CertificateStore::VerifyingCa::Refusal() const {
  if (!unreadable()) return {};
  return "this core's CA certificate file " + path + " (certificates.ca_cert_file) " + Problem() +
         ", so the peer cannot be verified";
}

CertificateStore& CertificateStore::Instance() {
  static CertificateStore store;
  return store;
}

CertificateStore::~CertificateStore() { StopWatch(); }

void CertificateStore::StopWatch() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    watch_stop_ = true;
  }
  watch_wake_.notify_all();
  if (watch_.joinable()) watch_.join();
  std::lock_guard<std::mutex> lock(watch_mutex_);
  watch_stop_ = false;
}

void CertificateStore::ResetForTesting() {
  StopWatch();
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.clear();
  restart_required_.clear();
  grpc_tls_ = false;
  grpc_paths_ = Paths();
  grpc_registered_ = false;
  for (auto& refused : refused_) refused = false;
  for (auto& finding : damage_findings_) finding.clear();
  configs_.reset();
}

void CertificateStore::UseConfigs(EngineConfigs configs) {
  std::lock_guard<std::mutex> lock(mutex_);
  configs_ = std::move(configs);
}

std::string CertificateStore::Directory() const { return OrvexCoreUtilities::getOrvexFilePath(kCertsFolder); }
std::string CertificateStore::CurrentDirectory() const { return (fs::path(Directory()) / kCurrent).string(); }
std::string CertificateStore::PendingKeyPath() const { return (fs::path(Directory()) / kPendingKey).string(); }

std::string CertificateStore::SlotDirectory(CertificateSlot slot) const {
  return slot == CertificateSlot::WebPanel ? (fs::path(Directory()) / kWebFolder).string() : Directory();
}

std::string CertificateStore::SlotCurrentDirectory(CertificateSlot slot) const {
  return (fs::path(SlotDirectory(slot)) / kCurrent).string();
}

CertificateStore::Paths CertificateStore::CorePathsLocked() const {
  Paths paths;
  if (!configs_ || refused_[static_cast<int>(CertificateSlot::Core)]) return paths;
  auto config = configs_->system.read();
  const auto& certificates = config->data.certificates;
  if (certificates.tls) {
    paths.certificate_file = certificates.tls->certificate_file.string();
    paths.private_key_file = certificates.tls->private_key_file.string();
  }
  if (certificates.ca_cert_file) paths.ca_cert_file = certificates.ca_cert_file->string();
  return paths;
}

CertificateStore::Paths CertificateStore::PanelPathsLocked() const {
  Paths paths;
  if (!configs_ || refused_[static_cast<int>(CertificateSlot::WebPanel)]) return paths;
  auto config = configs_->webPanel.read();
  if (config->data.certificates) {
    paths.certificate_file = config->data.certificates->certificate_file.string();
    paths.private_key_file = config->data.certificates->private_key_file.string();
  }
  return paths;
}

std::string CertificateStore::PairProblem(const Paths& paths) { return PairProblemOf(paths); }

std::size_t CertificateStore::CertificateBlockCount(const std::string& pem) { return CertificateBlocks(pem); }

bool CertificateStore::PairReadsForTls(const std::string& certificate_file, const std::string& private_key_file) {
  return !ReadBounded(certificate_file).empty() && !ReadBounded(private_key_file).empty();
}

CertificateStore::Paths CertificateStore::CorePaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CorePathsLocked();
}

CertificateStore::Paths CertificateStore::PanelPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PanelPathsLocked();
}

std::string CertificateStore::FileSignatureLocked() const {
  const Paths core = CorePathsLocked();
  const Paths panel = PanelPathsLocked();
  std::vector<std::string> files{core.certificate_file, core.private_key_file, core.ca_cert_file,
                                 panel.certificate_file, panel.private_key_file};
  for (const char* variable : {"ORVEX_WEB_CERT_FILE", "ORVEX_WEB_KEY_FILE"}) {
    const char* value = std::getenv(variable);
    files.emplace_back(value ? value : "");
  }
  std::string signature;
  for (const auto& file : files) {
    if (file.empty()) continue;
    signature += file + "|";
    std::error_code time_error;
    std::error_code size_error;
    const auto written = fs::last_write_time(file, time_error);
    const auto size = fs::file_size(file, size_error);
    if (time_error) {
      signature += "-";
    } else {
      signature += std::to_string(written.time_since_epoch().count()) + ":" +
                   std::to_string(size_error ? 0 : size);
    }
    signature += ";";
  }
  return signature;
}

std::string CertificateStore::FileSignature() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FileSignatureLocked();
}

std::optional<CertificateInfo> CertificateStore::Describe(const std::string& pem) {
  CertificatePtr certificate = FirstCertificate(pem);
  if (!certificate) return std::nullopt;
  return Info(certificate.get());
}

std::vector<CertificateInfo> CertificateStore::DescribeAll(const std::string& pem) {
  std::vector<CertificateInfo> infos;
  for (const auto& certificate : ParseCertificates(pem)) infos.push_back(Info(certificate.get()));
  return infos;
}

std::string CertificateStore::CanonicalBundle(const std::string& pem) {
  std::map<std::string, std::string> by_fingerprint;
  for (const auto& certificate : ParseCertificates(pem)) {
    by_fingerprint[Sha256Fingerprint(certificate.get())] = ToPem(certificate.get());
  }
  std::string bundle;
  for (const auto& [fingerprint, text] : by_fingerprint) bundle += text;
  return bundle;
}

CertificateStore::Status CertificateStore::GetStatus() const {
  Status status;
  const Paths paths = CorePaths();
  status.certificate_file = paths.certificate_file;
  status.private_key_file = paths.private_key_file;
  status.ca_cert_file = paths.ca_cert_file;
  status.source = SourceOf(paths.certificate_file, CurrentDirectory());
  if (!paths.certificate_file.empty()) {
    status.certificate = Describe(ReadFile(paths.certificate_file));
    if (!status.certificate) {
      status.error = "certificate_file '" + paths.certificate_file + "' is not a readable PEM certificate";
    }
  }
  // The CAs peers are verified against: none while the file cannot be read
  // or is damaged, which the error says.
  std::string ca_problem;
  if (!paths.ca_cert_file.empty()) {
    const VerifyingCa ca = ReadVerifyingCa(paths.ca_cert_file);
    status.ca_certificates = DescribeAll(ca.pem);
    if (ca.unreadable()) {
      ca_problem = "ca_cert_file '" + paths.ca_cert_file + "' " + ca.Problem() +
                   ", so no peer core or client certificate is verified";
    }
  }
  // The API's port reads these files again itself, and refuses files that
  // make no pair it can serve: it goes on with the pair it loaded before.
  const std::string pair_problem = paths.certificate_file.empty() ? std::string() : PairProblemOf(paths);
  std::lock_guard<std::mutex> lock(mutex_);
  status.grpc_tls = grpc_tls_;
  const bool grpc_reads_these = grpc_tls_ && grpc_paths_.certificate_file == paths.certificate_file &&
                                grpc_paths_.private_key_file == paths.private_key_file;
  status.grpc_hot_reload = grpc_reads_these && pair_problem.empty();
  // Files that make no pair are named whether or not the port reads them
  // (one that started on them is shut, or serves plaintext).
  if (!pair_problem.empty() && status.error.empty()) {
    status.error = pair_problem + (grpc_reads_these ? "; the API's port goes on with the pair it loaded before"
                                                    : "; the API's port does not serve it");
  }
  if (!ca_problem.empty()) status.error += (status.error.empty() ? "" : "; ") + ca_problem;
  status.restart_required.assign(restart_required_.begin(), restart_required_.end());
  return status;
}

CertificateStore::Replicable CertificateStore::ReplicableMaterial() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Replicable material;
  const Paths core = CorePathsLocked();
  // A damaged CA file verifies no peer here, so none of it is handed on:
  // the standby keeps the trust it has.
  if (!core.ca_cert_file.empty()) material.ca_certificates_pem = CanonicalBundle(ReadVerifyingCa(core.ca_cert_file).pem);
  if (const StoredLocalCa local_ca = ReadStoredLocalCa(fs::path(Directory()) / kLocalCaFolder);
      local_ca.certificate && !material.ca_certificates_pem.empty()) {
    const std::string fingerprint = Sha256Fingerprint(local_ca.certificate.get());
    const auto trusted = ParseCertificates(material.ca_certificates_pem);
    const bool trusts = std::any_of(trusted.begin(), trusted.end(),
                                    [&](const CertificatePtr& ca) { return Sha256Fingerprint(ca.get()) == fingerprint; });
    if (trusts) {
      material.local_ca_certificate_pem = ToPem(local_ca.certificate.get());
      material.local_ca_private_key_pem = ToPem(local_ca.key.get());
    }
  }
  ERR_clear_error();
  Paths panel = PanelPathsLocked();
  if (panel.certificate_file.empty()) {
    panel = {};
    if (!core.certificate_file.empty()) {
      panel.certificate_file = core.certificate_file;
      panel.private_key_file = core.private_key_file;
    } else {
      const char* certificate = std::getenv("ORVEX_WEB_CERT_FILE");
      const char* key = std::getenv("ORVEX_WEB_KEY_FILE");
      if (certificate != nullptr && key != nullptr) {
        panel.certificate_file = certificate;
        panel.private_key_file = key;
      }
    }
  }
  if (!panel.certificate_file.empty() && !panel.private_key_file.empty()) {
    std::string chain = ReadFile(panel.certificate_file);
    std::string key = ReadFile(panel.private_key_file);
    if (!chain.empty() && !key.empty()) {
      material.panel_certificate_chain_pem = std::move(chain);
      material.panel_private_key_pem = std::move(key);
    }
  }
  return material;
}

CertificateStore::WebPanelStatus CertificateStore::GetWebPanelStatus() const {
  WebPanelStatus status;
  const Paths panel = PanelPaths();
  status.has_own_certificate = !panel.certificate_file.empty();
  const Paths paths = status.has_own_certificate ? panel : CorePaths();
  status.certificate_file = paths.certificate_file;
  status.private_key_file = paths.private_key_file;
  status.source = SourceOf(paths.certificate_file, status.has_own_certificate
                                                       ? SlotCurrentDirectory(CertificateSlot::WebPanel)
                                                       : CurrentDirectory());
  std::string pair_problem;
  if (!paths.certificate_file.empty()) {
    status.certificate = Describe(ReadFile(paths.certificate_file));
    if (!status.certificate) status.error = "'" + paths.certificate_file + "' is not a readable PEM certificate";
    else pair_problem = PairProblemOf(paths);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  status.restart_required = restart_required_.count("web") != 0;
  // The panel reads changed files again and keeps what it serves when they
  // make no pair it can serve.
  if (!pair_problem.empty()) {
    const auto web = listeners_.find("web");
    const bool serving = web != listeners_.end() && web->second.tls;
    status.error = pair_problem + (serving ? "; the panel goes on with the pair it loaded before" : "");
  }
  return status;
}

CertificateStore::Result CertificateStore::Install(const std::string& chain_pem, const std::string& key_pem,
                                                   const std::string& ca_pem, CertificateSlot slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  Result result;
  PrivateKeyPtr key = NoKey();
  if (!key_pem.empty()) {
    key = ParseKey(key_pem);
    if (!key) {
      result.error = key_pem.find("ENCRYPTED") != std::string::npos
                         ? "the private key is encrypted; install it without a passphrase"
                         : "the private key is not a PEM private key";
      return result;
    }
  }
  std::vector<CertificatePtr> chain = ParseCertificates(chain_pem);
  if (chain.empty()) {
    result.error = "the certificate is not a PEM certificate";
    return result;
  }
  if (CertificateBlocks(chain_pem) > chain.size()) {
    result.error = "certificate " + std::to_string(chain.size() + 1) + " of the chain is not a readable PEM certificate";
    return result;
  }
  X509* leaf = chain.front().get();
  bool from_pending_key = false;
  if (key) {
    if (!KeyBelongs(leaf, key.get())) {
      result.error = "the private key does not belong to the certificate";
      return result;
    }
  } else {
    // The key of a request waits, often for days, for the certificate an
    // outside CA signs: a damaged one is put back from its last good
    // generation, or named, never taken for a key the certificate is not for.
    const StoredFile::Read stored = StoredFile::read(PendingKeyPath(), [](std::string_view text) {
      return ParseKey(std::string(text)) ? std::string() : std::string("holds no PEM private key without a passphrase");
    });
    ERR_clear_error();
    RaiseStoredFileCondition(stored, kPendingKeyCondition, SystemEventManager::Category::kSystem,
                             "The key of the latest signing request",
                             stored.alarm() ? "A certificate signed for that request can't be installed without its "
                                              "key: make a new signing request."
                                            : std::string());
    const bool pending_read =
        stored.outcome == StoredFile::Outcome::kGood || stored.outcome == StoredFile::Outcome::kRestored;
    PrivateKeyPtr pending = pending_read ? ParseKey(stored.content) : NoKey();
    if (pending && KeyBelongs(leaf, pending.get())) {
      key = std::move(pending);
      from_pending_key = true;
    } else {
      const Paths paths = slot == CertificateSlot::Core ? CorePathsLocked() : PanelPathsLocked();
      PrivateKeyPtr in_use = paths.private_key_file.empty() ? NoKey() : ParseKey(ReadFile(paths.private_key_file));
      if (in_use && KeyBelongs(leaf, in_use.get())) {
        key = std::move(in_use);
      } else if (!pending_read && stored.outcome != StoredFile::Outcome::kMissing) {
        result.error = "no private key was sent, the certificate is not for the key in use, and the key from the "
                       "latest CreateSigningRequest can't be used: " +
                       stored.damage;
        return result;
      } else {
        result.error =
            "no private key was sent and the certificate is not for the key from the latest CreateSigningRequest "
            "or the key in use; a newer signing request replaces the key of an earlier one";
        return result;
      }
    }
  }
  if (Expired(leaf)) {
    result.error = "the certificate has expired";
    return result;
  }
  if (const std::string problem = ServingProblem(chain, key.get()); !problem.empty()) {
    result.error = problem;
    return result;
  }
  std::vector<std::string> warnings;
  if (NotYetValid(leaf)) warnings.emplace_back("the certificate is not valid yet");
  const CertificateInfo info = Info(leaf);
  if (info.dns_names.empty() && info.ip_addresses.empty()) {
    warnings.emplace_back(
        "the certificate has no subject alternative names; gRPC and browser clients check the address they connect "
        "to against them");
  }
  if (slot == CertificateSlot::Core) {
    const std::string core_uri = kCoreUriPrefix + GrpcAuth::Instance().core_id();
    if (std::find(info.uris.begin(), info.uris.end(), core_uri) == info.uris.end()) {
      warnings.push_back("the certificate does not name this core (URI SAN " + core_uri +
                         "), so peer cores won't recognise it on Intermesh and key exchange calls");
    }
    const uint32_t usage = X509_get_extended_key_usage(leaf);
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 && (usage & XKU_SSL_CLIENT) == 0) {
      warnings.emplace_back(
          "the certificate's extended key usage lacks clientAuth, so this core can't present it when it calls peer "
          "cores");
    }
  }
  std::string ca_text = ca_pem;
  // The panel's version holds no CA: for it the file only checks the chain.
  if (ca_text.empty() && !ReadCarriedCa(CorePathsLocked().ca_cert_file, ca_text, result.error) &&
      slot == CertificateSlot::Core) {
    result.error += "; send the CA certificates with the certificate, or make the file readable";
    return result;
  }
  result.error.clear();
  if (!ca_text.empty()) {
    std::vector<CertificatePtr> cas = ParseCertificates(ca_text);
    if (cas.empty()) {
      result.error = "the CA certificates are not PEM certificates";
      return result;
    }
    if (CertificateBlocks(ca_text) > cas.size()) {
      result.error =
          "CA certificate " + std::to_string(cas.size() + 1) + " of the bundle is not a readable PEM certificate";
      return result;
    }
    std::vector<X509*> intermediates;
    for (std::size_t i = 1; i < chain.size(); ++i) intermediates.push_back(chain[i].get());
    std::vector<X509*> anchors;
    for (const auto& ca : cas) anchors.push_back(ca.get());
    const std::string error = VerifyChain(leaf, intermediates, anchors);
    if (!error.empty()) warnings.push_back("the certificate does not chain to the CA bundle: " + error);
  }
  std::string chain_text;
  for (const auto& certificate : chain) chain_text += ToPem(certificate.get());
  result = Activate(chain_text, ToPem(key.get()), slot == CertificateSlot::Core ? ca_text : std::string(),
                    CertificateSource::Uploaded, std::move(warnings), slot);
  if (result.ok && from_pending_key) {
    StoredFile::remove(PendingKeyPath());
    RemoveRefusedCopies(PendingKeyPath());
    SystemEventManager::Instance().Clear(kPendingKeyCondition);
  }
  return result;
}

CertificateStore::Result CertificateStore::Activate(const std::string& chain, const std::string& key,
                                                    const std::string& ca, CertificateSource source,
                                                    std::vector<std::string> warnings, CertificateSlot slot) {
  Result result;
  result.warnings = std::move(warnings);
  if (!configs_) {
    result.error = kNoConfiguration;
    return result;
  }
  // A version is made only of files that are read back as written.
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{kServerCrt, &chain},
                                   {kServerKey, &key}, {kCaCrt, &ca}}) {
    result.error = OverPemBound(name, text->size());
    if (!result.error.empty()) return result;
  }
  const fs::path slot_folder = SlotDirectory(slot);
  // The settings file names the version through its paths: one the file would
  // read back otherwise (a data folder whose name holds " ;") would name
  // another file at the next start, which then serves without TLS.
  if (const std::string named = (slot_folder / kCurrent / kServerCrt).string();
      !orvex::ini::IniDocument::Keeps(named)) {
    result.error = "the certificate's path " + named + " " +
                   std::string(orvex::describe(orvex::ConfigValueError::NotKeptInFile)) +
                   ", so nothing was installed; run the engine on a data folder whose path holds none of these";
    return result;
  }
  std::error_code ignored;
  fs::create_directories(slot_folder, ignored);

  int64_t number = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  fs::path version;
  for (;; ++number) {
    version = slot_folder / ("v" + std::to_string(number));
    std::error_code ec;
    if (fs::create_directory(version, ec)) break;
    if (ec) {
      result.error = "could not create " + version.string() + ": " + ec.message();
      return result;
    }
  }
  const char* source_word = source == CertificateSource::Generated ? "generated" : "uploaded";
  bool written = WriteFile((version / kServerKey).string(), key, true) &&
                 WriteFile((version / kServerCrt).string(), chain, false) &&
                 (ca.empty() || WriteFile((version / kCaCrt).string(), ca, false)) &&
                 WriteFile((version / kSourceFile).string(), source_word, false);
  if (written) {
    std::vector<std::pair<std::string, std::string>> files{{kServerCrt, chain}, {kServerKey, key}};
    if (!ca.empty()) files.emplace_back(kCaCrt, ca);
    files.emplace_back(kSourceFile, source_word);
    written = WriteFile((version / kSumsFile).string(), SumsText(files), false);
  }
  if (!written) {
    fs::remove_all(version, ignored);
    result.error = "could not write the certificate files to " + version.string();
    return result;
  }

  const fs::path current = slot_folder / kCurrent;
  if (std::string error = PointCurrentAt(slot_folder, version, false, true); !error.empty()) {
    // A version that was never current is not kept: as the newest, the
    // check at start would take it for the one to serve in place of a
    // damaged "current".
    fs::remove_all(version, ignored);
    result.error = std::move(error);
    return result;
  }
  refused_[static_cast<int>(slot)] = false;
  // The slot serves the version just made: what the start-up check found
  // damaged in it no longer stands.
  if (!damage_findings_[static_cast<int>(slot)].empty()) {
    damage_findings_[static_cast<int>(slot)].clear();
    RaiseDamageLocked();
  }

  if (slot == CertificateSlot::WebPanel) {
    auto config = configs_->webPanel.write();
    config->data.certificates = TlsIdentity{current / kServerCrt, current / kServerKey};
    if (!config->save()) {
      result.warnings.emplace_back(
          "the certificates are in place but web_panel.ini could not be saved; they are lost on restart");
    }
  } else {
    auto config = configs_->system.write();
    config->data.certificates.tls = TlsIdentity{current / kServerCrt, current / kServerKey};
    if (ca.empty()) {
      config->data.certificates.ca_cert_file.reset();
    } else {
      config->data.certificates.ca_cert_file = current / kCaCrt;
    }
    if (!config->save()) {
      result.warnings.emplace_back(
          "the certificates are in place but the ini file could not be saved; they are lost on restart");
    }
  }
  PruneVersions(slot_folder, version);
  ApplyToListeners();

  const std::optional<CertificateInfo> described = Describe(chain);
  const std::string label = std::string(slot == CertificateSlot::WebPanel ? "browser panel " : "") + source_word;
  LOG(INFO) << "Certificates: installed " << label << " certificate "
            << (described ? described->subject + " " + described->sha256_fingerprint : std::string());
  SystemEventManager::Instance().Note(
      SystemEventManager::Severity::kInfo, SystemEventManager::Category::kSystem, "TLS certificate " + label,
      described ? described->subject + ", expires " + FormatDate(described->not_after_unix_ms) : std::string());
  result.ok = true;
  return result;
}

void CertificateStore::CheckActiveVersions() {
  std::lock_guard<std::mutex> lock(mutex_);
  CheckActiveVersionsLocked(false);
}

void CertificateStore::CheckActiveVersionsLocked(bool watching) {
  if (!configs_) return;
  // At start every finding is made anew; the watch adds what it finds and
  // keeps what the start said of a slot it finds good.
  if (!watching) {
    for (auto& slot_refused : refused_) slot_refused = false;
    for (auto& finding : damage_findings_) finding.clear();
  }
  for (const CertificateSlot slot : {CertificateSlot::Core, CertificateSlot::WebPanel}) {
    const fs::path slot_folder = SlotDirectory(slot);
    const fs::path current = slot_folder / kCurrent;
    const Paths paths = slot == CertificateSlot::Core ? CorePathsLocked() : PanelPathsLocked();
    if (paths.certificate_file != (current / kServerCrt).string()) continue;
    std::error_code ec;
    // A data folder restored from an archive has no "current" (an archive
    // carries no links): nothing is damaged, and the newest version, which
    // "current" named (it only moves forward), is made current again. A
    // newest version that is damaged is told as below.
    if (fs::symlink_status(current, ec).type() == fs::file_type::not_found) {
      const std::vector<fs::path> versions = VersionsNewestFirst(slot_folder);
      if (!versions.empty() && VersionProblem(versions.front()).empty() &&
          PointCurrentAt(slot_folder, versions.front(), false, false).empty()) {
        LOG(INFO) << "Certificates: " << current.string() << " was not there (a restored data folder holds no links); "
                  << versions.front().string() << " is current";
        continue;
      }
    }
    fs::path active = current;
    if (fs::is_symlink(current, ec)) {
      const fs::path target = fs::read_symlink(current, ec);
      active = ec ? current : slot_folder / target;
    }
    std::string problem = VersionProblem(active);
    if (problem.empty()) continue;
    const std::string damaged = active.string() + " " + problem;
    LOG(ERROR) << "Certificates: the active version " << damaged;
    std::string replaced_by;
    for (const fs::path& version : VersionsNewestFirst(slot_folder)) {
      if (version == active) continue;
      if (const std::string why = VersionProblem(version); !why.empty()) {
        LOG(WARNING) << "Certificates: the earlier version " << version.string() << " " << why;
        continue;
      }
      if (const std::string error = PointCurrentAt(slot_folder, version, true, false); !error.empty()) {
        LOG(ERROR) << "Certificates: " << error;
        break;
      }
      replaced_by = version.string();
      break;
    }
    if (replaced_by.empty()) {
      refused_[static_cast<int>(slot)] = true;
      damage_findings_[static_cast<int>(slot)] = "The version " + damaged + "; no earlier version is good, so this " +
                                                 (slot == CertificateSlot::Core ? "core" : "browser panel") +
                                                 " has no usable certificate until one is installed.";
      continue;
    }
    LOG(WARNING) << "Certificates: " << replaced_by << " is active in place of " << active.string();
    damage_findings_[static_cast<int>(slot)] = "The version " + damaged + "; the earlier version " + replaced_by +
                                               " is active in its place (the damaged one is kept as it was).";
    if (slot == CertificateSlot::Core) {
      auto config = configs_->system.write();
      const bool has_ca = fs::exists(fs::path(replaced_by) / kCaCrt, ec);
      const bool named_ca = config->data.certificates.ca_cert_file.has_value();
      if (has_ca != named_ca) {
        if (has_ca) {
          config->data.certificates.ca_cert_file = current / kCaCrt;
        } else {
          config->data.certificates.ca_cert_file.reset();
        }
        if (!config->save()) LOG(WARNING) << "Certificates: the ini file could not be saved";
      }
    }
  }
  RaiseDamageLocked();
}

void CertificateStore::RaiseDamageLocked() {
  auto& events = SystemEventManager::Instance();
  std::string detail;
  bool refused = false;
  for (const CertificateSlot slot : {CertificateSlot::Core, CertificateSlot::WebPanel}) {
    const std::string& finding = damage_findings_[static_cast<int>(slot)];
    if (finding.empty()) continue;
    detail += (detail.empty() ? "" : " ") + finding;
    refused = refused || refused_[static_cast<int>(slot)];
  }
  if (detail.empty()) {
    events.Clear(kDamagedCondition);
    return;
  }
  if (refused) {
    events.Raise(kDamagedCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kSystem,
                 "A stored TLS certificate is damaged and was refused", detail);
  } else {
    events.Raise(kDamagedCondition, SystemEventManager::Severity::kWarning, SystemEventManager::Category::kSystem,
                 "A stored TLS certificate was damaged; an earlier version replaced it", detail);
  }
}

bool CertificateStore::Refused(CertificateSlot slot) const { return refused_[static_cast<int>(slot)]; }

CertificateStore::Result CertificateStore::ClearWebPanel() {
  std::lock_guard<std::mutex> lock(mutex_);
  Result result;
  if (!configs_) {
    result.error = kNoConfiguration;
    return result;
  }
  bool cleared = false;
  {
    auto config = configs_->webPanel.write();
    if (config->data.certificates) {
      config->data.certificates.reset();
      cleared = true;
      if (!config->save())
        result.warnings.emplace_back("web_panel.ini could not be saved; the panel's own certificate comes back on restart");
    }
  }
  // The panel's version folders stay for a later installation.
  if (cleared) {
    // The panel no longer serves its own slot, whatever was found damaged there.
    if (!damage_findings_[static_cast<int>(CertificateSlot::WebPanel)].empty()) {
      damage_findings_[static_cast<int>(CertificateSlot::WebPanel)].clear();
      RaiseDamageLocked();
    }
    ApplyToListeners();
    if (!CorePathsLocked().certificate_file.empty()) {
      LOG(INFO) << "Certificates: the browser panel now uses the core's certificate";
    } else {
      // No certificate of the core's to take over: a panel serving TLS moves
      // to the launcher's pair when one is set, else starts again on plain
      // HTTP (the listeners judged above tell it).
      const auto web = listeners_.find("web");
      const bool serving_tls = web != listeners_.end() && web->second.tls;
      LOG(INFO) << "Certificates: the browser panel's own certificate was removed and this core has none: the panel "
                << (serving_tls ? "takes the launcher's certificate when one is set, else serves plain HTTP"
                                : "serves plain HTTP");
    }
  }
  result.ok = true;
  return result;
}

CertificateStore::Result CertificateStore::Generate(const GenerateOptions& options, CertificateSlot slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  Result result;
  const std::string host = HostName();
  const SystemConfigBase settings = configs_ ? configs_->system.read()->data.base : SystemConfigBase();
  std::string alt_names;
  if (!SubjectAltNames(options, settings, alt_names, result.error)) return result;
  // Without it the new bundle still holds the local CA: said, not refused.
  std::string carried_ca;
  std::string carried_problem;
  if (slot == CertificateSlot::Core) (void)ReadCarriedCa(CorePathsLocked().ca_cert_file, carried_ca, carried_problem);

  const fs::path ca_folder = fs::path(Directory()) / kLocalCaFolder;
  std::error_code ignored;
  fs::create_directories(ca_folder, ignored);
  const fs::path ca_crt_path = ca_folder / kCaCrt;

  CertificatePtr ca = NoCertificate();
  PrivateKeyPtr ca_key = NoKey();
  std::string replaced_fingerprint;
  if (!options.new_ca) {
    StoredLocalCa present = ReadStoredLocalCa(ca_folder);
    if (!present.problem.empty()) {
      result.error = "the local CA can't be used: " + present.problem +
                     "; ask for a new CA (new_ca) to replace it, which peers that trust this one must then be given";
      return result;
    }
    // An expired CA is replaced by a new one.
    if (present.certificate && !Expired(present.certificate.get())) {
      ca = std::move(present.certificate);
      ca_key = std::move(present.key);
    }
  } else if (CertificatePtr present = FirstCertificate(ReadFile(ca_crt_path.string()))) {
    replaced_fingerprint = Sha256Fingerprint(present.get());
  }
  if (!ca) {
    ca_key = MakeKey();
    if (!ca_key) {
      result.error = "could not make a CA key: " + OpenSslError();
      return result;
    }
    ca = MakeCertificate(ca_key.get(), LocalCaName(host), nullptr, ca_key.get(), kCaDays,
                         {{"basicConstraints", "critical,CA:TRUE,pathlen:0"},
                          {"keyUsage", "critical,keyCertSign,cRLSign"},
                          {"subjectKeyIdentifier", "hash"}});
    if (!ca) {
      result.error = "could not make the CA certificate: " + OpenSslError();
      return result;
    }
    // The CA key is owner-only from its first byte and appears in no log.
    if (const std::string error = WriteStoredLocalCa(ca_folder, ToPem(ca_key.get()), ToPem(ca.get()));
        !error.empty()) {
      LOG(ERROR) << "Certificates: " << error;
      result.error = "could not write the local CA to " + ca_folder.string();
      return result;
    }
    LOG(INFO) << "Certificates: made a local CA, " << Sha256Fingerprint(ca.get());
  }
  const std::string ca_pem = ToPem(ca.get());
  const std::string ca_fingerprint = Sha256Fingerprint(ca.get());

  PrivateKeyPtr key = MakeKey();
  if (!key) {
    result.error = "could not make a key: " + OpenSslError();
    result.ca_certificate_pem = ca_pem;
    return result;
  }
  std::vector<std::string> warnings;
  if (!carried_problem.empty())
    warnings.push_back(carried_problem + ", so its certificates are not in the new CA bundle, which holds the local CA");
  int32_t days = options.validity_days;
  if (days <= 0) {
    days = kMaxCertificateDays;
  } else if (days > kMaxCertificateDays) {
    days = kMaxCertificateDays;
    warnings.push_back("Validity capped at " + std::to_string(kMaxCertificateDays) +
                       " days since Apple devices reject server certificates valid for longer than 825 days.");
  }
  CertificatePtr certificate = MakeCertificate(key.get(), CommonName(options), ca.get(), ca_key.get(), days,
                                        {{"basicConstraints", "critical,CA:FALSE"},
                                         {"keyUsage", "critical,digitalSignature,keyEncipherment"},
                                         {"extendedKeyUsage", "serverAuth,clientAuth"},
                                         {"subjectKeyIdentifier", "hash"},
                                         {"authorityKeyIdentifier", "keyid:always"},
                                         {"subjectAltName", alt_names}});
  if (!certificate) {
    result.error = "could not make the certificate: " + OpenSslError();
    result.ca_certificate_pem = ca_pem;
    return result;
  }
  std::string bundle = ca_pem;
  for (const auto& other : ParseCertificates(carried_ca)) {
    const std::string fingerprint = Sha256Fingerprint(other.get());
    if (fingerprint == ca_fingerprint || fingerprint == replaced_fingerprint) continue;
    bundle += ToPem(other.get());
  }
  result = Activate(ToPem(certificate.get()), ToPem(key.get()), slot == CertificateSlot::Core ? bundle : std::string(),
                    CertificateSource::Generated, std::move(warnings), slot);
  result.ca_certificate_pem = ca_pem;
  return result;
}

CertificateStore::Result CertificateStore::CreateSigningRequest(const GenerateOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  Result result;
  const SystemConfigBase settings = configs_ ? configs_->system.read()->data.base : SystemConfigBase();
  std::string alt_names;
  if (!SubjectAltNames(options, settings, alt_names, result.error)) return result;
  PrivateKeyPtr key = MakeKey();
  if (!key) {
    result.error = "could not make a key: " + OpenSslError();
    return result;
  }
  const std::string common_name = CommonName(options);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), &X509_REQ_free);
  bool made = request && X509_REQ_set_version(request.get(), 0) == 1;
  if (made) {
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    made = X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(kOrganization), -1, -1, 0) == 1 &&
           X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
           X509_REQ_set_pubkey(request.get(), key.get()) == 1;
  }
  std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> extensions(
      sk_X509_EXTENSION_new_null(),
      [](STACK_OF(X509_EXTENSION)* stack) { sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free); });
  if (made && extensions) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, nullptr, nullptr, request.get(), nullptr, 0);
    const Extensions wanted{{"basicConstraints", "critical,CA:FALSE"},
                            {"keyUsage", "critical,digitalSignature,keyEncipherment"},
                            {"extendedKeyUsage", "serverAuth,clientAuth"},
                            {"subjectAltName", alt_names}};
    for (const auto& [name, value] : wanted) {
      X509_EXTENSION* extension = X509V3_EXT_nconf(nullptr, &context, name, value.c_str());
      if (extension == nullptr || sk_X509_EXTENSION_push(extensions.get(), extension) == 0) {
        if (extension != nullptr) X509_EXTENSION_free(extension);
        made = false;
        break;
      }
    }
    made = made && X509_REQ_add_extensions(request.get(), extensions.get()) == 1 &&
           X509_REQ_sign(request.get(), key.get(), EVP_sha256()) > 0;
  } else {
    made = false;
  }
  if (!made) {
    result.error = "could not make the signing request: " + OpenSslError();
    return result;
  }
  // The certificate signed for it holds as much again: it must be one the
  // store can install, and the pending key of an earlier request stays.
  std::string csr = ToPem(request.get());
  result.error = OverPemBound("the signing request", csr.size());
  if (!result.error.empty()) return result;
  const fs::path folder = Directory();
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  // Owner-only from its first byte, with its last good generation beside it.
  const std::string pending_path = (folder / kPendingKey).string();
  if (std::string error; !WriteStoredTwice(pending_path, ToPem(key.get()), StoredFile::FileAccess::OwnerOnly, error)) {
    result.error = "could not write the key to " + pending_path + (error.empty() ? std::string() : ": " + error);
    return result;
  }
  SystemEventManager::Instance().Clear(kPendingKeyCondition);
  result.csr_pem = std::move(csr);
  result.ok = true;
  LOG(INFO) << "Certificates: made a signing request for " << common_name << " (" << alt_names << ")";
  return result;
}

std::string CertificateStore::ReplaceTrust(const std::string& ca_bundle_pem) {
  const std::string canonical = CanonicalBundle(ca_bundle_pem);
  if (canonical.empty()) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  const Paths core = CorePathsLocked();
  // A damaged file whose readable part is the copied bundle is written over.
  if (!core.ca_cert_file.empty() && CanonicalBundle(ReadVerifyingCa(core.ca_cert_file).pem) == canonical) return {};
  if (core.certificate_file.empty() || core.private_key_file.empty())
    return "this core has no certificate of its own to keep beside the copied CA bundle";
  const std::string certificate = ReadFile(core.certificate_file);
  const std::string key = ReadFile(core.private_key_file);
  if (certificate.empty() || key.empty()) return "this core's certificate or key can't be read";
  const CertificateSource source = SourceOf(core.certificate_file, CurrentDirectory()) == CertificateSource::Generated
                                       ? CertificateSource::Generated
                                       : CertificateSource::Uploaded;
  return Activate(certificate, key, canonical, source, {}, CertificateSlot::Core).error;
}

std::string CertificateStore::ReplaceWebPanel(const std::string& certificate_chain_pem,
                                              const std::string& private_key_pem) {
  if (certificate_chain_pem.empty() || private_key_pem.empty()) {
    if (PanelPaths().certificate_file.empty()) return {};
    return ClearWebPanel().error;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const Paths panel = PanelPathsLocked();
  if (!panel.certificate_file.empty() && ReadFile(panel.certificate_file) == certificate_chain_pem &&
      ReadFile(panel.private_key_file) == private_key_pem)
    return {};
  const auto chain = ParseCertificates(certificate_chain_pem);
  const PrivateKeyPtr key = ParseKey(private_key_pem);
  if (chain.empty() || !key || !KeyBelongs(chain.front().get(), key.get())) {
    ERR_clear_error();
    return "the copied panel certificate and key don't match";
  }
  // The active's panel file as it is on disk: a damaged block in it would
  // take the place of the chain this panel serves, and no listener serves it.
  if (CertificateBlocks(certificate_chain_pem) > chain.size())
    return "the copied panel certificate chain is damaged: certificate " + std::to_string(chain.size() + 1) +
           " of it is not a readable PEM certificate";
  return Activate(certificate_chain_pem, private_key_pem, {}, CertificateSource::Uploaded, {}, CertificateSlot::WebPanel)
      .error;
}

std::string CertificateStore::ReplaceLocalCa(const std::string& certificate_pem, const std::string& private_key_pem) {
  if (certificate_pem.empty() || private_key_pem.empty()) return {};
  const CertificatePtr certificate = FirstCertificate(certificate_pem);
  const PrivateKeyPtr key = ParseKey(private_key_pem);
  if (!certificate || !key || !KeyBelongs(certificate.get(), key.get())) {
    ERR_clear_error();
    return "the copied CA certificate and key don't match";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const fs::path folder = fs::path(Directory()) / kLocalCaFolder;
  if (ReadFile((folder / kCaCrt).string()) == certificate_pem && ReadFile((folder / kCaKey).string()) == private_key_pem)
    return {};
  // The key first: a certificate is never in place without its key.
  if (const std::string error = WriteStoredLocalCa(folder, private_key_pem, certificate_pem); !error.empty())
    return error;
  LOG(INFO) << "Certificates: the local CA is now the active core's, " << Sha256Fingerprint(certificate.get());
  return {};
}

std::string CertificateStore::IssueFromLocalCaIfNeeded() {
  GenerateOptions options;
  options.validity_days = kMaxCertificateDays;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const StoredLocalCa stored = ReadStoredLocalCa(fs::path(Directory()) / kLocalCaFolder);
    const CertificatePtr& ca = stored.certificate;
    if (!ca) return {};
    const Paths core = CorePathsLocked();
    if (core.ca_cert_file.empty()) return {};
    const std::string fingerprint = Sha256Fingerprint(ca.get());
    const auto trusted = ParseCertificates(ReadVerifyingCa(core.ca_cert_file).pem);
    if (std::none_of(trusted.begin(), trusted.end(),
                     [&](const CertificatePtr& each) { return Sha256Fingerprint(each.get()) == fingerprint; }))
      return {};
    auto chain = core.certificate_file.empty() ? std::vector<CertificatePtr>{}
                                               : ParseCertificates(ReadFile(core.certificate_file));
    if (!chain.empty()) {
      const CertificateInfo info = Info(chain.front().get());
      const std::string uri = kCoreUriPrefix + GrpcAuth::Instance().core_id();
      const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
      constexpr int64_t kRenewWithinMs = 30LL * 86'400'000;
      std::vector<X509*> intermediates;
      for (std::size_t i = 1; i < chain.size(); ++i) intermediates.push_back(chain[i].get());
      const bool kept = std::find(info.uris.begin(), info.uris.end(), uri) != info.uris.end() &&
                        info.not_after_unix_ms > now_ms + kRenewWithinMs &&
                        VerifyChain(chain.front().get(), intermediates, {ca.get()}).empty();
      if (kept) return {};
      for (const std::string& name : info.dns_names)
        if (IsDnsName(name)) options.dns_names.push_back(name);
      for (const std::string& address : info.ip_addresses)
        if (IsIpAddress(address)) options.ip_addresses.push_back(address);
    }
  }
  const Result result = Generate(options, CertificateSlot::Core);
  if (!result.ok) return result.error;
  LOG(INFO) << "Certificates: issued this core a certificate from the copied CA";
  return {};
}

std::string CertificateStore::PairDigestLocked(const Paths& paths) const {
  return Sha256Hex(ReadFile(paths.certificate_file)) + ":" + Sha256Hex(ReadFile(paths.private_key_file));
}

// A listener that loads its certificate only at start has loaded the core's
// pair as it is now: it needs a restart once that pair holds something else.
void CertificateStore::RegisterListener(const std::string& name, bool tls, std::function<std::string()> reload) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string loaded = tls && !reload ? PairDigestLocked(CorePathsLocked()) : std::string();
  listeners_[name] = Listener{tls, std::move(reload), std::move(loaded)};
}

// A listener that stopped serves no old certificate nor plaintext: the
// condition stops naming it, and one started again is judged anew.
void CertificateStore::UnregisterListener(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(name);
  if (restart_required_.erase(name) != 0) RaiseRestartCondition(restart_required_);
}

void CertificateStore::SetGrpcListener(bool tls, const std::string& certificate_file,
                                       const std::string& private_key_file, const std::string& ca_cert_file) {
  std::lock_guard<std::mutex> lock(mutex_);
  grpc_tls_ = tls;
  grpc_paths_ = Paths{certificate_file, private_key_file, ca_cert_file};
  grpc_registered_ = true;
  ApplyToListeners();
}

void CertificateStore::ConfigurationChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  ApplyToListeners();
}

void CertificateStore::ApplyToListeners() {
  const Paths core = CorePathsLocked();
  const bool core_has_certificate = !core.certificate_file.empty();
  const bool grpc_current =
      core_has_certificate
          ? grpc_tls_ && grpc_paths_.certificate_file == core.certificate_file &&
                grpc_paths_.private_key_file == core.private_key_file && grpc_paths_.ca_cert_file == core.ca_cert_file
          : !grpc_tls_;
  std::map<std::string, std::string> unusable;
  // The API's port does not start on files that read but make no pair: it
  // stays shut and tries them again (rpc/port_unavailable); on files that
  // read as nothing it serves plaintext. A restart would help in neither.
  // The port reads its own files again and keeps its last good pair when
  // they make none, so those are judged too.
  const std::string grpc_problem = core_has_certificate ? PairProblemOf(core) : std::string();
  // Judged once the port has started: the panel's listener, started first,
  // would otherwise raise the condition at every start for the moment between.
  if (!grpc_registered_ || grpc_current || !grpc_problem.empty()) restart_required_.erase("grpc");
  else restart_required_.insert("grpc");
  if (!grpc_problem.empty()) {
    const bool shut = PairReadsForTls(core.certificate_file, core.private_key_file);
    unusable["grpc"] = "grpc: " + grpc_problem +
                       (shut ? "; a restart would keep the API's TCP port shut until the files make a pair"
                             : "; a restart would serve it without TLS") +
                       (grpc_tls_ ? " (it serves the pair it loaded until then)." : shut ? "." : ", as it serves now.");
    LOG(WARNING) << "Certificates: " << unusable["grpc"];
  }

  const bool panel_has_certificate = !PanelPathsLocked().certificate_file.empty();
  for (const auto& [name, listener] : listeners_) {
    // A listener serving TLS is judged also when no certificate is left for
    // it: it still serves the one it loaded, which was cleared or removed.
    const bool checked = core_has_certificate || listener.tls || (name == "web" && panel_has_certificate);
    if (!checked) {
      restart_required_.erase(name);
      continue;
    }
    // Files that are not there are a fault of the settings, said at start
    // with their paths (config/settings): a restart would not help.
    const Paths paths = name == "web" && panel_has_certificate ? PanelPathsLocked() : core;
    std::error_code missing;
    if (!listener.tls && (!fs::is_regular_file(paths.certificate_file, missing) ||
                          !fs::is_regular_file(paths.private_key_file, missing))) {
      restart_required_.erase(name);
      LOG(WARNING) << "Certificates: " << name << " serves plaintext: the certificate " << paths.certificate_file
                   << " or its key " << paths.private_key_file << " is not there";
      continue;
    }
    // Files there that make no pair: a restart would serve this listener
    // without TLS, so it is not asked for; the condition says so instead.
    if (!paths.certificate_file.empty()) {
      if (const std::string problem = PairProblem(paths); !problem.empty()) {
        restart_required_.erase(name);
        const std::string finding =
            name + ": " + problem + "; a restart would serve it without TLS" +
            (listener.tls ? " (it serves the pair it loaded until then)." : ", as it serves now.");
        LOG(WARNING) << "Certificates: " << finding;
        unusable[name] = finding;
        continue;
      }
    }
    std::string reason;
    if (!listener.tls) {
      reason = "serving plaintext";
    } else if (listener.reload) {
      reason = listener.reload();
    } else if (PairDigestLocked(paths) != listener.loaded) {
      reason = "loads certificates only at start";
    }
    if (reason.empty()) {
      restart_required_.erase(name);
    } else {
      restart_required_.insert(name);
      LOG(INFO) << "Certificates: " << name << " needs a restart to use them (" << reason << ")";
    }
  }
  // Every path that verifies a peer core or a client certificate refuses
  // them all while the CA cannot be read; the condition says which file.
  if (const std::string problem = ReadVerifyingCa(core.ca_cert_file).Problem(); !problem.empty()) {
    unusable["ca"] = "ca: the CA certificate file " + core.ca_cert_file + " (certificates.ca_cert_file) " + problem +
                     ", so no peer core, stream destination or client certificate is verified until it can be.";
    LOG(WARNING) << "Certificates: " << unusable["ca"];
  }
  // The client-certificate check of access control reads the CA bundle only
  // when something changed; so does the API port's bundle of client roots.
  GrpcAuth::Instance().ReloadOwnCa();
  StreamPartners::Instance().RefreshClientRoots();
  RaiseRestartCondition(restart_required_);
  RaiseUnusableCondition(unusable);
}

void CertificateStore::WatchFiles(unsigned period_seconds) { WatchFilesEvery(std::chrono::seconds(period_seconds)); }

void CertificateStore::WatchFilesEvery(std::chrono::milliseconds period) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watch_.joinable()) return;
  watch_ = std::thread([this, period] { WatchLoop(period); });
}

void CertificateStore::WatchLoop(std::chrono::milliseconds period) {
  std::string remembered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remembered = FileSignatureLocked();
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(watch_mutex_);
      const auto until = std::chrono::steady_clock::now() + period;
      watch_wake_.wait_until(lock, until, [this] { return watch_stop_; });
      if (watch_stop_) return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::string signature = FileSignatureLocked();
    if (signature != remembered) {
      LOG(INFO) << "Certificates: a certificate or key file changed on disk. Reloading the listeners";
      // Files of the active version changed behind its digests are judged as
      // the next start judges them, so what is served now is what a restart
      // serves: the newest good version takes their place.
      CheckActiveVersionsLocked(true);
      remembered = FileSignatureLocked();
      ApplyToListeners();
    }
  }
}

}  // namespace orvex
