#include "LocalCertificate.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <system_error>

#include "ProgramRun.h"

namespace orvex::launcher {
namespace fs = std::filesystem;

namespace {

// Larger than any of the three files the launcher writes here.
constexpr std::size_t kLargestFile = 1 << 20;

// The text of a regular file of at most kLargestFile bytes, else nothing.
// Opened without blocking: a FIFO in place of one of the files held the
// launcher's main thread, and with it the tray, for good at the next launch.
std::optional<std::string> ReadText(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(kLargestFile)) {
    text.emplace();
    char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) break;
      if (got < 0 || text->size() + static_cast<std::size_t>(got) > kLargestFile) {
        text.reset();
        break;
      }
      text->append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return text;
}

// The PEM text of a file, as openssl's memory reader sees it.
struct PemFile {
  explicit PemFile(const fs::path& path) : text(ReadText(path)) {
    if (text) bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  }
  ~PemFile() { BIO_free(bio); }
  PemFile(const PemFile&) = delete;
  PemFile& operator=(const PemFile&) = delete;
  std::optional<std::string> text;
  BIO* bio = nullptr;
};

// Through a temporary file and a rename, so a reader never sees half of it.
// Whatever an earlier write left at the temporary path goes first, and the
// file is made anew there: a FIFO left there held the launcher's main thread
// in the open for good, and a folder there kept "panel_san.txt" from ever
// being written, so every launch made a new pair.
bool WriteTextAtomically(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  std::error_code error;
  fs::remove_all(temporary, error);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0 || done < text.size()) {
    fs::remove(temporary, error);
    return false;
  }
  fs::rename(temporary, path, error);
  return !error;
}

// Whether the file was last changed less than the renewal age ago.
bool YoungEnough(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - modified);
  return age.count() < LocalCertificate::kRenewAfterSeconds;
}

// A key file that asks for a passphrase gets none: it is no key the engine
// can load, and the launcher asks no one.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Whether the pair can be served: the certificate reads, is valid now and
// stays so past the renewal age, and the key beside it reads and is the
// certificate's own. Its file's age alone took a pair that a restored data
// folder wrote anew (made long before, near or past its end) or one made
// while the clock ran ahead (valid only from then on) for young, and served
// what browsers refuse for up to 800 days; a key cut short or of another
// pair was taken as it was, and the panel served no TLS at every start.
bool PairUsable(const LocalCertificate::Files& files) {
  PemFile certificate_file(files.certificate);
  if (certificate_file.bio == nullptr) return false;
  X509* certificate = PEM_read_bio_X509(certificate_file.bio, nullptr, &NoPassphrase, nullptr);
  if (certificate == nullptr) {
    ERR_clear_error();
    return false;
  }
  std::time_t now = std::time(nullptr);
  // Renewed this long before its end, as a pair made here is after 800 days.
  std::time_t renewal = now + (static_cast<std::time_t>(LocalCertificate::kValidDays) * 86400 -
                               static_cast<std::time_t>(LocalCertificate::kRenewAfterSeconds));
  bool usable = X509_cmp_time(X509_get0_notBefore(certificate), &now) < 0 &&
                X509_cmp_time(X509_get0_notAfter(certificate), &renewal) > 0;
  if (usable) {
    EVP_PKEY* key = nullptr;
    if (PemFile key_file(files.privateKey); key_file.bio != nullptr)
      key = PEM_read_bio_PrivateKey(key_file.bio, nullptr, &NoPassphrase, nullptr);
    usable = key != nullptr && X509_check_private_key(certificate, key) == 1;
    EVP_PKEY_free(key);
  }
  X509_free(certificate);
  // What a failed read left on the thread's error queue is of no one's concern.
  ERR_clear_error();
  return usable;
}

}  // namespace

std::string LocalCertificate::localHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string text(name);
  return text.substr(0, text.find('.'));
}

std::vector<std::string> LocalCertificate::lanIPv4Addresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP) continue;
    char text[NI_MAXHOST];
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    const std::string address(text);
    if (address.starts_with("169.254.")) continue;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  ::freeifaddrs(list);
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

std::string LocalCertificate::subjectAltNames(const Machine& machine) {
  std::string text = "DNS:localhost";
  if (const std::string host = machine.hostName(); !host.empty()) text += ",DNS:" + host + ".local";
  text += ",IP:127.0.0.1";
  for (const std::string& address : machine.addresses()) text += ",IP:" + address;
  return text;
}

void LocalCertificate::write(int log_fd, const std::string& note) {
  const std::string line = "OrvexCore launcher: " + note + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(log_fd, line.data() + done, line.size() - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

bool LocalCertificate::due(const fs::path& storage_folder) {
  const fs::path folder = storage_folder / "dev_certs";
  const Files files{folder / "panel_cert.pem", folder / "panel_key.pem"};
  std::error_code error;
  return !(fs::exists(files.certificate, error) && fs::exists(files.privateKey, error) &&
           YoungEnough(files.certificate) && PairUsable(files));
}

std::optional<LocalCertificate::Files> LocalCertificate::ensure(const fs::path& storage_folder, int log_fd) {
  return ensure(storage_folder, log_fd, Machine{});
}

std::optional<LocalCertificate::Files> LocalCertificate::ensure(const fs::path& storage_folder, int log_fd,
                                                                const Machine& machine, bool served) {
  const fs::path folder = storage_folder / "dev_certs";
  const Files files{folder / "panel_cert.pem", folder / "panel_key.pem"};
  const fs::path san_file = folder / "panel_san.txt";
  const std::string san = subjectAltNames(machine);

  std::error_code error;
  if (!due(storage_folder)) {
    if (const auto made_for = ReadText(san_file); made_for && *made_for == san) return files;
  }

  const bool existed = fs::is_directory(folder, error);
  fs::create_directories(folder, error);
  if (!error && !existed) fs::permissions(folder, fs::perms::owner_all, error);
  if (error) {
    write(log_fd, "Could not create " + folder.string() + ": " + error.message());
    return std::nullopt;
  }

  // The tool writes the new pair beside the one in place, which is replaced
  // only once the new one is whole: an engine running meanwhile watches the
  // pair it serves (a renewal while it runs), and a run that fails half-way
  // (a full disk, a kill) leaves the old pair as it was.
  const Files made{folder / "panel_cert.pem.new", folder / "panel_key.pem.new"};
  const auto discard = [&made] {
    std::error_code ignored;
    fs::remove(made.certificate, ignored);
    fs::remove(made.privateKey, ignored);
  };
  discard();
  const std::string host = machine.hostName();
  ProgramStart start;
  start.program = machine.openssl;
  start.arguments = {"req",
                     "-x509",
                     "-newkey",
                     "rsa:2048",
                     "-nodes",
                     "-sha256",
                     "-days",
                     std::to_string(kValidDays),
                     "-keyout",
                     made.privateKey.string(),
                     "-out",
                     made.certificate.string(),
                     "-subj",
                     "/O=OrvexCore/CN=" + (host.empty() ? std::string("localhost") : host),
                     "-addext",
                     "subjectAltName=" + san,
                     "-addext",
                     "basicConstraints=critical,CA:FALSE",
                     "-addext",
                     "extendedKeyUsage=serverAuth"};
  start.output = log_fd;
  start.error = log_fd;
  // The key is private from its first byte: made under umask 077, not opened
  // under the launcher's umask and narrowed afterwards.
  start.umask = 077;
  const auto started = StartProgram(start);
  if (!started) {
    write(log_fd, "Could not run openssl: " + started.error());
    return std::nullopt;
  }
  if (const int status = WaitForProgram(*started); status != 0) {
    discard();
    write(log_fd, "openssl failed with code " + std::to_string(status) +
                      (served ? "; the panel keeps the certificate it serves" : "; the panel will have no certificate"));
    return std::nullopt;
  }
  fs::permissions(made.privateKey, fs::perms::owner_read | fs::perms::owner_write, error);
  // "panel_san.txt" vouches for the pair beside it: it goes before the pair
  // is replaced, so that a stop between the two renames leaves no pair that
  // the next launch would take as made for this machine.
  fs::remove(san_file, error);
  fs::rename(made.privateKey, files.privateKey, error);
  if (!error) fs::rename(made.certificate, files.certificate, error);
  if (error) {
    discard();
    write(log_fd, "Could not put the new certificate in place in " + folder.string() + ": " + error.message());
    return std::nullopt;
  }
  WriteTextAtomically(san_file, san);
  write(log_fd, "Created self-signed panel certificate for " + san);
  return files;
}

}  // namespace orvex::launcher
