// SRT settings, socket options and reconnect pacing, against the SRT library itself.

#include <cstdint>
#include <limits>

#include <srt/srt.h>

#include <gtest/gtest.h>

#include "config/RemoteAddressConfig.h"
#include "common/NetworkPolicy.h"
#include "net/SrtLimits.h"
#include "net/SrtManager.h"
#include "net/SrtSettings.h"
#include "net/SrtSocket.h"

namespace {

namespace srt = orvex::srt_transport;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A layout or arq of 0 leaves that part out of the filter text, so the two-argument form gives the
// sides alone, as in "fec,cols:2,rows:-2".
SrtFecConfig Fec(int cols, int rows, int layout = 0, int arq = 0) { return SrtFecConfig{cols, rows, layout, arq}; }

// The result code is not looked at. A read that writes nothing leaves -1, which matches none of
// the values the tests expect.
int IntOption(int socket, SRT_SOCKOPT option) {
  int value = -1;
  int length = sizeof(value);
  srt_getsockflag(socket, option, &value, &length);
  return value;
}

// The length goes in as the room in the buffer and comes back as the size of the text. 600 bytes
// hold the longest stream id of 512, and "?" keeps a failed read apart from an option that is not
// set.
std::string TextOption(int socket, SRT_SOCKOPT option) {
  char value[600] = {};
  int length = sizeof(value);
  if (srt_getsockflag(socket, option, value, &length) != 0) return "?";
  return std::string(value, static_cast<std::size_t>(length));
}

// Role 1 makes an SRT caller and role 2 a listener, as the refusals in the port sharing test show.
// The srt_settings stay at their defaults until a test changes them.
RemoteAddressConfig SrtEndpoint(const std::string& address, int port, int role) {
  RemoteAddressConfig endpoint;
  endpoint.ip_address = address;
  endpoint.port = port;
  endpoint.transport_protocol = 6;
  endpoint.tcp_role = role;
  return endpoint;
}

// Each row is either refused with its exact message or accepted and turned into filter text. Rows
// count only once cols turns FEC on: -1 passes with 0 columns and is refused with 2. A rows value
// of 0 is valid and left out of the text, so Fec(2, 0) gives "fec,cols:2".
TEST(SrtSettings, LatencyAndFecMatrixAreValidatedAndTheMatrixTurnedIntoTheFilterText) {
  struct Case {
    SrtFecConfig fec;
    bool valid;
    // The filter text when valid is true, otherwise the error.
    std::string error_or_filter;
    std::int32_t latency_ms = 0;
  };
  const std::string rows_error =
      "srt_settings.fec.rows cannot be -1; use 0 or 1 for row parity only, 2 or more for rows and columns, or -2 or "
      "less for column parity only";
  // The limits are tried on both sides, 65535 taken and 65536 refused. The lowest int is written
  // as -2147483647 - 1 because the literal 2147483648 does not fit an int. A negative latency
  // passes, as 0 does, and takes the default.
  const std::vector<Case> cases = {
      {Fec(0, 0), true, ""},
      {Fec(0, -1), true, ""},  // off: the rows are not looked at
      {Fec(1, 0), false, "srt_settings.fec.cols must be 0 (off) or at least 2, got 1"},
      {Fec(-3, 2), false, "srt_settings.fec.cols must be 0 (off) or at least 2, got -3"},
      {Fec(2, -1), false, rows_error},
      {Fec(2, -2), true, "fec,cols:2,rows:-2"},
      {Fec(2, 0), true, "fec,cols:2"},
      {Fec(4, 1, 1, 1), true, "fec,cols:4,rows:1,layout:even,arq:onreq"},
      {Fec(8, 4, 0, 2), true, "fec,cols:8,rows:4,arq:always"},
      {Fec(10, -5, 2, 3), true, "fec,cols:10,rows:-5,layout:staircase,arq:never"},
      // The library keeps the matrix's sides in 16 bits.
      {Fec(65535, -65535), true, "fec,cols:65535,rows:-65535"},
      {Fec(65536, 0), false, "srt_settings.fec.cols must be at most 65535, got 65536"},
      {Fec(2, 65536), false, "srt_settings.fec.rows must be -65535 to 65535, got 65536"},
      {Fec(2, -65536), false, "srt_settings.fec.rows must be -65535 to 65535, got -65536"},
      {Fec(2, -2147483647 - 1), false, "srt_settings.fec.rows must be -65535 to 65535, got -2147483648"},
      // The latency travels in 16 bits of the handshake.
      {Fec(0, 0), true, "", 65535},
      {Fec(0, 0), false, "srt_settings.latency_ms must be at most 65535 (0 for the default), got 65536", 65536},
      {Fec(2, 0), false, "srt_settings.latency_ms must be at most 65535 (0 for the default), got 2147483647",
       2147483647},
      {Fec(0, 0), true, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cols " + std::to_string(c.fec.cols) + " rows " + std::to_string(c.fec.rows) + " latency " +
                 std::to_string(c.latency_ms));
    SrtSettingsConfig settings;
    settings.fec = c.fec;
    settings.latency_ms = c.latency_ms;
    std::string error;
    EXPECT_EQ(srt::ValidateSrtSettings(settings, error), c.valid);
    // The filter is built only from a matrix that passed the check, so nothing is expected of
    // BuildFecFilter for refused values.
    if (c.valid)
      EXPECT_EQ(srt::BuildFecFilter(c.fec), c.error_or_filter);
    else
      EXPECT_EQ(error, c.error_or_filter);
  }
}

// The text built for the filter is handed to the library's own parser, so a wrong keyword or a
// side the library will not take shows up here and not at the first connection.
TEST(SrtSettings, EveryValidFilterIsAcceptedByTheLibrary) {
  // The manager comes first and lives to the end of the test, so the library is up for as long as
  // there are sockets.
  srt::SrtManager guard;
  ASSERT_TRUE(guard.started());
  for (const SrtFecConfig& fec :
       {Fec(2, -2), Fec(4, 1, 1, 1), Fec(8, 4, 0, 2), Fec(10, -5, 2, 3), Fec(65535, 1), Fec(2, 65535), Fec(2, -65535)}) {
    // The other options keep their defaults, so a refusal points to the filter. Each filter gets
    // its own socket, and nothing set for one row reaches the next.
    srt::SrtOptions options;
    options.packet_filter = srt::BuildFecFilter(fec);
    const int socket = srt_create_socket();
    std::string error;
    EXPECT_TRUE(srt::ConfigureSocket(socket, options, true, error)) << options.packet_filter << ": " << error;
    srt_close(socket);
  }
}

// The pass phrase and stream id lengths, key lengths and payload sizes the
// settings check accepts are the ones the library takes, and the first outside
// each bound is refused with its figure (never the pass phrase itself).
TEST(SrtSettings, PassphraseStreamIdKeyLengthAndPayloadSizeAreJudgedAsTheLibraryJudgesThem) {
  srt::SrtManager guard;
  ASSERT_TRUE(guard.started());
  const std::string passphrase_error =
      "srt_settings.passphrase must be 10 to 80 characters (empty for no encryption), got ";
  const std::string key_length_error = "srt_settings.pbkey_len must be 16, 24 or 32 (0 for the default), got ";
  const std::string payload_error = "srt_settings.payload_size must be at most 1456 (0 for the default), got ";
  // A phrase of 12 characters is within its bounds, so the key length alone decides the rows that
  // use it. Without a phrase the key length would not be applied, and a 20 would pass.
  const std::string passphrase(12, 'p');
  struct Case {
    std::string passphrase;
    std::string stream_id;
    std::string error;  // empty: valid
    std::int32_t pbkey_len = 0;
    std::int32_t payload_size = 0;
  };
  const Case cases[] = {
      {"", "", ""},  // no encryption
      {std::string(9, 'p'), "", passphrase_error + "9"},
      {std::string(10, 'p'), "", ""},
      {std::string(80, 'p'), "", ""},
      {std::string(81, 'p'), "", passphrase_error + "81"},
      {"", std::string(512, 's'), ""},
      {"", std::string(513, 's'), "srt_settings.stream_id must be at most 512 bytes, got 513"},
      {passphrase, "", "", -1},
      {passphrase, "", "", 16},
      {passphrase, "", key_length_error + "20", 20},
      {passphrase, "", "", 24},
      {passphrase, "", "", 32},
      {passphrase, "", key_length_error + "33", 33},
      {"", "", "", 20},  // without a pass phrase the key length is not applied
      {"", "", "", 0, -1},
      {"", "", "", 0, 1456},
      {"", "", payload_error + "1457", 0, 1457},
      {"", "", payload_error + "1500", 0, 1500},
  };
  for (const Case& c : cases) {
    // The trace shows the lengths of the texts, which are enough to find the row and keep an
    // 81-character phrase out of the output.
    SCOPED_TRACE("passphrase " + std::to_string(c.passphrase.size()) + " stream id " +
                 std::to_string(c.stream_id.size()) + " pbkey_len " + std::to_string(c.pbkey_len) +
                 " payload_size " + std::to_string(c.payload_size));
    SrtSettingsConfig settings;
    settings.passphrase = c.passphrase;
    settings.stream_id = c.stream_id;
    settings.pbkey_len = c.pbkey_len;
    settings.payload_size = c.payload_size;
    std::string error;
    const bool valid = srt::ValidateSrtSettings(settings, error);
    EXPECT_EQ(valid, c.error.empty());
    EXPECT_EQ(valid ? "" : error, c.error);
    // Options are made from refused settings too, so the library gets the same value and its
    // verdict can be held against the check's. For a payload of 1457 both must say no, and for
    // 1456 both must say yes.
    const srt::SrtOptions options = srt::MakeSrtOptions(settings, orvex::SystemConfigCertificates{}, 0);
    const int socket = srt_create_socket();
    std::string library_error;
    EXPECT_EQ(srt::ConfigureSocket(socket, options, true, library_error), valid) << library_error;
    srt_close(socket);
  }
}

// With DTLS every handshake datagram must fit one SRT message: a payload too
// small for the client's first one (264 bytes fails even without a server
// name) is refused up front instead of failing every handshake.
TEST(SrtSettings, DtlsNeedsAPayloadThatCarriesItsHandshake) {
  const std::string error = "srt_settings.payload_size must be at least 576 with dtls (0 for the default), got ";
  struct Case {
    bool dtls;
    std::int32_t payload_size;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {true, 0, ""},       {true, -1, ""},          {true, 1, error + "1"},  {true, 264, error + "264"},
      {true, 575, error + "575"}, {true, 576, ""}, {true, 1456, ""},       {false, 264, ""},
      {false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dtls ? "dtls" : "plain") + " payload_size " + std::to_string(c.payload_size));
    SrtSettingsConfig settings;
    settings.dtls = c.dtls;
    settings.payload_size = c.payload_size;
    std::string problem;
    EXPECT_EQ(srt::ValidateSrtSettings(settings, problem), c.error.empty());
    // Compared on valid rows too, so a check that passes must leave the message empty.
    EXPECT_EQ(problem, c.error);
  }
}

// Numbers that are zero or negative give way to defaults, so a connect timeout of -5 becomes 3000.
// The certificate paths are handed in both times, but reach the options only after dtls is turned
// on.
TEST(SrtSettings, OptionsTakeOnlyPositiveNumbersAndTheCertificatesOnlyWithDtls) {
  SrtSettingsConfig settings;
  settings.connect_timeout_ms = -5;
  settings.passphrase = "correct horse battery";
  settings.stream_id = "studio-a";
  orvex::SystemConfigCertificates certificates;
  certificates.tls = orvex::TlsIdentity{"/etc/cert.pem", "/etc/key.pem"};
  certificates.ca_cert_file = "/etc/ca.pem";
  srt::SrtOptions options = srt::MakeSrtOptions(settings, certificates, 46);
  EXPECT_EQ(options.latency_ms, 120);
  // EffectiveLatencyMs has to name the same figure as the options, or a latency reported from the
  // settings would differ from the one put on the socket.
  EXPECT_EQ(srt::EffectiveLatencyMs(settings), 120);
  EXPECT_EQ(options.connect_timeout_ms, 3000);
  EXPECT_EQ(options.peer_idle_timeout_ms, 5000);
  EXPECT_EQ(options.payload_size, 0);
  EXPECT_EQ(options.passphrase, "correct horse battery");
  EXPECT_EQ(options.stream_id, "studio-a");
  EXPECT_EQ(options.dscp, 46);
  EXPECT_TRUE(options.certificate_file.empty());
  // The same settings go through again with two fields changed, so the paths that now appear come
  // from dtls, and 40 replaces the default of 120.
  settings.dtls = true;
  settings.latency_ms = 40;
  options = srt::MakeSrtOptions(settings, certificates, 34);
  EXPECT_EQ(options.latency_ms, 40);
  EXPECT_EQ(options.certificate_file, "/etc/cert.pem");
  EXPECT_EQ(options.private_key_file, "/etc/key.pem");
  EXPECT_EQ(options.ca_cert_file, "/etc/ca.pem");
}

// The largest packet is the payload size less what FEC or DTLS takes from it: 1456 with FEC leaves
// 1452, and the default 1316 with DTLS leaves 1279.
TEST(SrtSettings, PacketSizesFollowPayloadFecAndDtls) {
  SrtSettingsConfig settings;
  EXPECT_EQ(srt::MaxSrtPacketSize(settings), 1316);
  settings.payload_size = 1456;
  settings.fec.cols = 4;
  EXPECT_EQ(srt::MaxSrtPacketSize(settings), 1452);
  // Back to the defaults, so the payload of 1456 and the FEC columns do not count in the DTLS
  // figure.
  settings = {};
  settings.dtls = true;
  EXPECT_EQ(srt::MaxSrtPacketSize(settings), 1279);
  EXPECT_EQ(srt::FecRecoveryPackets(Fec(10, 5)), 42);
  EXPECT_EQ(srt::FecRecoveryPackets(Fec(10, 0)), 11);
  EXPECT_EQ(srt::FecRecoveryPackets(Fec(0, 5)), 0);
  // Grids too big to count are held at the largest figure, not wrapped round.
  constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
  // With no rows, 10 columns give 11 packets, so the largest int as columns would already go one
  // past the top.
  EXPECT_EQ(srt::FecRecoveryPackets(Fec(kMost, 0)), kMost);
  EXPECT_EQ(srt::FecRecoveryPackets(Fec(100000, 100000)), kMost);
  // The lowest int has no positive counterpart in 32 bits, so its size has to be taken in a wider
  // type before it is multiplied.
  EXPECT_EQ(srt::FecRecoveryPackets(Fec(2, std::numeric_limits<std::int32_t>::min())), kMost);
  // A product only just too large: 46341 times 46342 is 2147534622, against a top of 2147483647.
  EXPECT_EQ(srt::FecRecoveryPackets(Fec(46341, -46342)), kMost);
}

// The third argument of ConfigureSocket is true for a caller and false for a listener. Both
// sockets get the same options, and the values are read back from the library, so a setting that
// was dropped on the way is noticed.
TEST(SrtSettings, SocketOptionsReachTheLibraryInTheirRoles) {
  srt::SrtManager guard;
  ASSERT_TRUE(guard.started());
  srt::SrtOptions options;
  options.dscp = 46;
  options.pbkey_len = 32;  // without a passphrase: not applied
  options.stream_id = "studio-a";
  std::string error;
  const int caller = srt_create_socket();
  ASSERT_TRUE(srt::ConfigureSocket(caller, options, true, error)) << error;
  // DSCP is the upper six bits of the IP TOS byte, so 46 is shifted left by two and reads back as
  // 184.
  EXPECT_EQ(IntOption(caller, SRTO_IPTOS), 184);
  EXPECT_EQ(IntOption(caller, SRTO_LATENCY), 120);
  EXPECT_EQ(IntOption(caller, SRTO_PBKEYLEN), 0);
  EXPECT_EQ(TextOption(caller, SRTO_STREAMID), "studio-a");
  EXPECT_EQ(srt::ConnectedPayloadSize(caller), 1316);
  const int listener = srt_create_socket();
  ASSERT_TRUE(srt::ConfigureSocket(listener, options, false, error)) << error;
  // The stream id is sent by the side that calls, so the listener must not have it even though the
  // options hold one.
  EXPECT_EQ(TextOption(listener, SRTO_STREAMID), "");
  srt_close(caller);
  srt_close(listener);

  options.passphrase = "short";  // the library wants 10 to 79 characters
  const int refused = srt_create_socket();
  EXPECT_FALSE(srt::ConfigureSocket(refused, options, true, error));
  // Only the start of the message is compared: rfind from position 0 finds the text there or not
  // at all. What follows the colon is left open.
  EXPECT_EQ(error.rfind("SRTO_PASSPHRASE (10-79 chars; SRT built with encryption?): ", 0), 0u) << error;
  srt_close(refused);
}

// The last argument of MakeAddress decides only which family a wildcard takes. With false the
// wildcard is IPv4, yet the literal ::1 is still accepted as IPv6. A host name is refused, so no
// name lookup can hold up the caller.
TEST(SrtSettings, AddressesAreLiteralsAndTheWildcardFollowsTheFamilyPolicy) {
  sockaddr_storage address{};
  ASSERT_TRUE(srt::MakeAddress("", 9000, address, true));
  // With true the answer depends on the machine, so the expected text is chosen by the same policy
  // the code goes by.
  EXPECT_EQ(srt::FormatAddress(address),
            orvex::NetworkPolicy::Instance().ipv6_at_start() ? "[::]:9000" : "0.0.0.0:9000");
  ASSERT_TRUE(srt::MakeAddress("", 9000, address, false));
  EXPECT_EQ(srt::FormatAddress(address), "0.0.0.0:9000");
  EXPECT_TRUE(srt::MakeAddress("::1", 5004, address, false));
  // The storage has room for either family, so the length given to a socket call must follow the
  // family that was written into it.
  EXPECT_EQ(srt::SockaddrLength(address), static_cast<int>(sizeof(sockaddr_in6)));
  EXPECT_FALSE(srt::MakeAddress("localhost", 5004, address, true));
  sockaddr_in v4{};
  EXPECT_TRUE(srt::MakeIpv4Address("10.0.0.1", 5004, v4));
  EXPECT_EQ(srt::FormatAddress(v4), "10.0.0.1:5004");
  EXPECT_FALSE(srt::MakeIpv4Address("::1", 5004, v4));
}

// The steps come at one minute and at ten, and the new interval starts on the boundary itself:
// 59999 ms down still retries each second, 60000 ms every ten. Log lines stay rarer than retries
// at each step, for example 300 seconds against 60.
TEST(SrtSettings, ReconnectPacingGrowsWithTheOutage) {
  struct Case {
    milliseconds down;
    seconds retry;
    seconds log;
  };
  for (const Case& c : std::vector<Case>{{milliseconds(0), seconds(1), seconds(10)},
                                         {milliseconds(59'999), seconds(1), seconds(10)},
                                         {milliseconds(60'000), seconds(10), seconds(60)},
                                         {milliseconds(599'999), seconds(10), seconds(60)},
                                         {milliseconds(600'000), seconds(60), seconds(300)}}) {
    EXPECT_EQ(srt::RetryInterval(c.down), c.retry) << c.down.count();
    EXPECT_EQ(srt::LogInterval(c.down), c.log) << c.down.count();
  }
  // Part seconds are cut off and not rounded, so 59.9 seconds count as 59.
  EXPECT_EQ(srt::DownSeconds(milliseconds(59'900)), 59);
}

// The opener already holds the port and the joiner asks to use it. Callers must have the same
// peer, while two listeners may name different addresses. Other encryption is refused, but another
// latency is let in with a warning, since the opener's settings stay in force.
TEST(SrtSettings, ReceiversShareAPortOnlyInTheSameRoleTowardsTheSamePeer) {
  struct Case {
    RemoteAddressConfig opener;
    RemoteAddressConfig joiner;
    bool shared;
    std::string text;  // the reason, or the warning
  };
  RemoteAddressConfig different = SrtEndpoint("10.0.0.1", 9000, 1);
  different.srt_settings.latency_ms = 300;
  RemoteAddressConfig encrypted = SrtEndpoint("10.0.0.7", 9000, 2);
  encrypted.srt_settings.passphrase = "a-passphrase-of-the-joiner";
  // A copy with only the phrase changed, so address and role cannot be the cause of the refusal.
  RemoteAddressConfig other_phrase = encrypted;
  other_phrase.srt_settings.passphrase = "another-passphrase";
  RemoteAddressConfig with_dtls = SrtEndpoint("10.0.0.1", 9000, 1);
  with_dtls.srt_settings.dtls = true;
  const std::string other_encryption =
      "port 9000 already receives SRT with another srt_settings.passphrase or dtls; one SRT transport serves the "
      "whole port and decrypts with the first stream's, so a stream with its own must use a different port";
  // Encryption is tried both ways round, because an encrypted opener cannot serve a plain joiner
  // any more than a plain opener can serve an encrypted one.
  const std::vector<Case> cases = {
      {SrtEndpoint("", 9000, 2), SrtEndpoint("10.0.0.7", 9000, 2), true, ""},
      {SrtEndpoint("10.0.0.1", 9000, 1), SrtEndpoint("10.0.0.1", 9000, 1), true, ""},
      {SrtEndpoint("10.0.0.1", 9000, 1), SrtEndpoint("10.0.0.2", 9000, 1), false,
       "port 9000 already has an SRT caller connected to 10.0.0.1; it cannot also connect to 10.0.0.2. Use a "
       "different port for each SRT caller"},
      {SrtEndpoint("", 9000, 2), SrtEndpoint("10.0.0.1", 9000, 1), false,
       "port 9000 is already an SRT listener; a stream that needs an SRT caller must use a different port"},
      {SrtEndpoint("10.0.0.1", 9000, 1), SrtEndpoint("", 9000, 2), false,
       "port 9000 is already an SRT caller; a stream that needs an SRT listener must use a different port"},
      {SrtEndpoint("10.0.0.1", 9000, 1), different, true,
       "SRT stream from 10.0.0.1 on port 9000 has different srt_settings from the stream that opened the port; one "
       "SRT transport serves the whole port, so the first stream's settings apply"},
      {SrtEndpoint("", 9000, 2), encrypted, false, other_encryption},
      {encrypted, SrtEndpoint("10.0.0.8", 9000, 2), false, other_encryption},
      {encrypted, other_phrase, false, other_encryption},
      {SrtEndpoint("10.0.0.1", 9000, 1), with_dtls, false, other_encryption},
      {with_dtls, SrtEndpoint("10.0.0.1", 9000, 1), false, other_encryption},
  };
  for (const Case& c : cases) {
    std::string reason;
    std::string warning;
    EXPECT_EQ(srt::CanShareSrtInboundTransport(c.opener, c.joiner, reason, warning), c.shared);
    // An empty text in a shared row means that no warning may be given.
    EXPECT_EQ(c.shared ? warning : reason, c.text);
  }
}

}  // namespace
