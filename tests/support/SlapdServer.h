/*
 * Construction does the whole setup in order: certificates, slapd.conf, the process, then the
 * entries, each step using files or a server the earlier ones left. The folder given by the caller
 * holds all of it, including the database, while the two ports are picked once and kept. That is
 * what lets a test call Stop() and Restart() to play an outage and find the same directory at the
 * same addresses. Callers look at error() before using the server.
 */
#pragma once

// Debian's slapd as a private directory for sign-in tests: a CA and a server
// certificate for 127.0.0.1 made by openssl (and a second, unrelated CA), a
// generated slapd.conf with the memberof overlay, LDAPS and plain LDAP (for
// StartTLS) on free loopback ports, and a small tree added over LDAP:
//   ou=people: alice, bob, carol (inetOrgPerson, password "<name>-pw")
//   ou=groups: cn=Crew (groupOfNames: alice, carol), cn=ops (posixGroup,
//              memberUid alice), cn=Engineers (groupOfNames: carol)
// memberOf is kept by the overlay, as Active Directory keeps it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/ShellCommand.h"

namespace orvex::testing {

class SlapdServer {
 public:
  static constexpr const char* kBase = "dc=example,dc=org";

  explicit SlapdServer(const std::string& folder)
      : folder_(folder), ldapsPort_(FreePort()), ldapPort_(FreePort()) {
    // The order matters: slapd.conf names the certificate files and the database folder, and the
    // tree can only be added once slapd answers.
    if (!MakeCertificates() || !WriteConfiguration()) return;
    if (!Start()) return;
    AddTree();
  }
  ~SlapdServer() { Stop(); }
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Empty when the server runs with its tree, else why not.
  const std::string& error() const { return error_; }
  int ldapsPort() const { return ldapsPort_; }
  int ldapPort() const { return ldapPort_; }
  std::string caFile() const { return folder_ + "/ca.crt"; }
  std::string otherCaFile() const { return folder_ + "/other-ca.crt"; }
  std::string caPem() const { return Read(caFile()); }
  std::string otherCaPem() const { return Read(otherCaFile()); }

  // Does nothing when no process is held, so calling it twice, or before the destructor does, is
  // harmless. SIGTERM lets slapd close its database before the wait of up to 5 s.
  void Stop() {
    if (!process_) return;
    ::kill(process_->pid(), SIGTERM);
    process_->Wait(std::chrono::seconds(5));
    process_.reset();
  }
  // Starts again on the same ports and database.
  bool Restart() {
    Stop();
    // AddTree() is left out here: the entries are still in the db folder, and adding them again
    // would fail as already existing.
    return Start();
  }

 private:
  static std::string Read(const std::string& path) {
    // An unreadable file gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void Fail(const std::string& what, const ShellCommandResult& result) { error_ = what + ": " + result.out + result.err; }

  bool MakeCertificates() {
    error_ = MakeLoopbackCertificateAuthority(folder_);
    return error_.empty();
  }

  bool WriteConfiguration() {
    std::filesystem::create_directories(folder_ + "/db");
    std::ofstream conf(folder_ + "/slapd.conf");
    // Schemas and modules come before the database that uses them: nis brings posixGroup,
    // inetorgperson brings inetOrgPerson. In the access rules, anonymous may only check a
    // password, which a simple bind needs, and other attributes are readable only after signing
    // in.
    conf << "include /etc/ldap/schema/core.schema\n"
            "include /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/nis.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\n"
            "pidfile " << folder_ << "/slapd.pid\n"
            "argsfile " << folder_ << "/slapd.args\n"
            "modulepath /usr/lib/ldap\n"
            "moduleload back_mdb\n"
            "moduleload memberof\n"
            "TLSCACertificateFile " << folder_ << "/ca.crt\n"
            "TLSCertificateFile " << folder_ << "/server.crt\n"
            "TLSCertificateKeyFile " << folder_ << "/server.key\n"
            "database mdb\n"
            "maxsize 16777216\n"
            "suffix \"" << kBase << "\"\n"
            "rootdn \"cn=admin," << kBase << "\"\n"
            "rootpw admin-pw\n"
            "directory " << folder_ << "/db\n"
            "overlay memberof\n"
            "access to attrs=userPassword by anonymous auth by self read by * none\n"
            "access to * by users read by * none\n";
    return static_cast<bool>(conf);
  }

  bool Start() {
    // With -d slapd stays in the foreground, so the child's pid is slapd's own and Stop() signals
    // the right process.
    process_ = std::make_unique<ChildProcess>(
        "/usr/sbin/slapd",
        std::vector<std::string>{"-f", folder_ + "/slapd.conf", "-h",
                                 "ldaps://127.0.0.1:" + std::to_string(ldapsPort_) + "/ ldap://127.0.0.1:" +
                                     std::to_string(ldapPort_) + "/",
                                 "-d", "0"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      const auto probe = RunShellCommand("ldapsearch -x -H ldap://127.0.0.1:" + std::to_string(ldapPort_) +
                                         " -b '' -s base -LLL namingContexts 2>&1");
      // ldapsearch exits with the LDAP result code. 32 (no such object) and 50 (insufficient
      // access) also prove that slapd is answering, even if it shows an anonymous client nothing.
      if (probe.code == 0 || probe.code == 32 || probe.code == 50) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "slapd did not answer: " + process_->err();
    return false;
  }

  void AddTree() {
    const std::string b = kBase;
    // A blank line ends each LDIF entry, and parents precede their children.
    std::string ldif = "dn: " + b + "\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n"
                       "dn: ou=people," + b + "\nobjectClass: organizationalUnit\nou: people\n\n"
                       "dn: ou=groups," + b + "\nobjectClass: organizationalUnit\nou: groups\n\n";
    for (const char* name : {"alice", "bob", "carol"}) {
      ldif += "dn: uid=" + std::string(name) + ",ou=people," + b + "\nobjectClass: inetOrgPerson\nuid: " + name +
              "\ncn: " + name + "\nsn: " + name + "\nuserPassword: " + name + "-pw\n\n";
    }
    // Groups follow people because the overlay writes memberOf into member entries that exist
    // already: carol gets Crew and Engineers, alice only Crew, bob none. The ops group names alice
    // by memberUid, which gives her no memberOf.
    ldif += "dn: cn=Crew,ou=groups," + b + "\nobjectClass: groupOfNames\ncn: Crew\nmember: uid=alice,ou=people," + b +
            "\nmember: uid=carol,ou=people," + b + "\n\n";
    ldif += "dn: cn=ops,ou=groups," + b + "\nobjectClass: posixGroup\ncn: ops\ngidNumber: 5001\nmemberUid: alice\n\n";
    ldif += "dn: cn=Engineers,ou=groups," + b + "\nobjectClass: groupOfNames\ncn: Engineers\nmember: uid=carol,ou=people," +
            b + "\n\n";
    // The temporary stream closes at the end of this statement, so ldapadd reads a complete file.
    std::ofstream(folder_ + "/tree.ldif") << ldif;
    const auto added = RunShellCommand("ldapadd -x -H ldap://127.0.0.1:" + std::to_string(ldapPort_) +
                                       " -D 'cn=admin," + b + "' -w admin-pw -f " + ShellQuoted(folder_ + "/tree.ldif") +
                                       " 2>&1");
    if (added.code != 0) Fail("ldapadd", added);
  }

  std::string folder_;
  int ldapsPort_;
  int ldapPort_;
  std::string error_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvex::testing
