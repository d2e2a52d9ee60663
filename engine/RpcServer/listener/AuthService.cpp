/*
 * Answers the unary calls that administer this core's access: auth mode, API keys, revoked
 * certificates, restarts, open streams, the controlling Admin and stream partners. The handlers
 * hold almost no state of their own: they take the caller from the call's context, pass the work
 * to process-wide stores such as GrpcAuth, ControllerStore and StreamPartners, and copy the result
 * into the response. A refusal travels in the response's status and error fields, while the RPC
 * itself ends with OK. Listings are cut to what one answer can hold, and report how many entries
 * were left out. The settings are read under their lock, for a few values.
 */
#include "RpcServer/listener/AuthServiceFactory.h"

#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/grpcpp.h>

#include "RpcServer/reactors/OneAnswer.h"
#include "auth.grpc.pb.h"
#include "auth/ActiveRpcStreams.h"
#include "auth/CertificateStore.h"
#include "auth/AdminPanelAuth.h"
#include "auth/ControllerStore.h"
#include "auth/CoreRestart.h"
#include "auth/GrpcAuth.h"
#include "auth/GrpcAuthCredentials.h"
#include "auth/StreamPartners.h"
#include "config/delta/RequestCheck.h"
#include "logging/Log.h"

namespace {

using orvex::GrpcAuth;

// Limits of one SetStreamPartners call.
constexpr int kMaxPartners = 64;
// Counted per certificate and compared with "greater than", so a text of exactly 65536 bytes is
// still taken. With 64 partners at this size the texts alone come to 64 x 65536 = 4194304 bytes,
// which is why even the partner listings need a budget.
constexpr std::size_t kMaxPartnerPemBytes = 65536;
// A client takes an answer of at most 4 MiB by default. Open streams have no
// fixed count (a thousand connections of a thousand streams each), and a
// stream's caller texts come from its credential (a client certificate's URI
// of tens of kilobytes), so a listing of every one would reach no client.
constexpr std::size_t kMaxStreamListingBytes = OneAnswer::kClientBytes;

// A key, revocation or partner listing's room in one answer, beside its
// count of those left out. Keys and revocations have no fixed number: a thousand
// notes of 4 KiB made a listing no client could read, and none of them could
// be seen. Partners are at most 64, but each carries its certificate of up to
// 64 KiB and its subject, which the printed form's escapes make up to three
// times as long as in the certificate.
std::size_t ListingBudget() {
  // The room kept for the count is one byte of field tag and the longest varint: the largest
  // 64-bit value takes 10 bytes, so 11 bytes are set aside. The count is known only after the
  // entries are chosen, so its largest size has to be assumed beforehand. One tag byte is enough
  // for field numbers up to 15; a count field with a higher number would need more.
  return kMaxStreamListingBytes - 1 - google::protobuf::io::CodedOutputStream::VarintSize64(~uint64_t{0});
}

// Silent when nothing was left out, so the listing handlers call it without a test of their own.
void LogLeftOut(const char* method, int listed, uint64_t left_out, const char* what) {
  if (left_out == 0) return;
  LOG(WARNING) << "AuthService::" << method << ": " << listed << " " << what << " listed, " << left_out
               << " more left out: the answer holds " << kMaxStreamListingBytes << " bytes";
}

// Most handlers pass error.empty() here, as the stores report success by an empty error text.
// INVALID is not made here; it comes from RefusedAsInvalid.
audio_worker::AudioActionStatus StatusOf(bool ok) {
  return ok ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL;
}

// The kind and the role are cast by number, not mapped by name, so the engine's enums and those of
// the schema must keep the same values. Renumbering one side alone would compile and report the
// wrong role.
void ToProto(const orvex::AuthPrincipal& principal, audio_worker::AuthPrincipal* out) {
  out->set_kind(static_cast<audio_worker::AuthPrincipalKind>(principal.kind));
  out->set_id(principal.id);
  out->set_name(principal.name);
  out->set_role(static_cast<audio_worker::AuthRole>(principal.role));
  out->set_certificate_serial(principal.certificate_serial);
  out->set_uri(principal.uri);
}

// The full flag decides one field, set_by, the name of whoever recorded the controller; the rest
// goes to every caller that gets the record. GetAuthStatus works the flag out from the caller,
// while SetController passes true.
void ToProto(const orvex::ControllerRecord& record, bool full, audio_worker::ControllerInfo* out) {
  out->set_admin_id(record.admin_id);
  out->set_admin_name(record.admin_name);
  out->set_admin_url(record.admin_url);
  out->set_contact(record.contact);
  for (const auto& fingerprint : record.ca_sha256) out->add_ca_sha256(fingerprint);
  out->set_set_unix_ms(record.set_unix_ms);
  if (full) out->set_set_by(record.set_by);
  // Pointer and length are given together because these are raw bytes: a zero byte inside the key
  // must not end it.
  out->set_panel_auth_public_key(record.panel_auth_public_key.data(), record.panel_auth_public_key.size());
  out->set_panel_auth_key_endorsement(record.panel_auth_key_endorsement.data(),
                                      record.panel_auth_key_endorsement.size());
  // The core secret never leaves the engine.
}

// Has a name of its own, not another ToProto overload, so that it can be handed to OneAnswer::List
// directly. An overloaded name would not tell the compiler which function is meant, which is why
// ListApiKeys wraps its ToProto in a lambda.
void PartnerToProto(const orvex::StreamPartner& partner, audio_worker::StreamPartnerCertificate* out) {
  out->set_fingerprint(partner.fingerprint);
  out->set_subject(partner.subject);
  out->set_not_after(partner.not_after);
  out->set_pem(partner.pem);
}

// Describes a key without giving its text. CreateApiKey puts the text in a separate field of its
// reply, so a listing built from this carries none.
void ToProto(const orvex::ApiKeyRecord& record, audio_worker::ApiKeyInfo* out) {
  out->set_id(record.id);
  out->set_name(record.name);
  out->set_role(static_cast<audio_worker::AuthRole>(record.role));
  out->set_created_unix_ms(record.created_unix_ms);
  out->set_expires_unix_ms(record.expires_unix_ms);
  out->set_last_used_unix_ms(record.last_used_unix_ms);
  out->set_revoked(record.revoked);
}

// Copies by length, so zero bytes within the text are kept and an empty text gives empty bytes.
orvex::signing::Bytes BytesOf(const std::string& text) { return orvex::signing::Bytes(text.begin(), text.end()); }

// A refused call's reason in the log, beside the error of the reply.
void LogRefusal(const char* method, const std::string& error) {
  // An empty error means the call was taken, so handlers can call this before they look at the
  // outcome.
  if (!error.empty()) LOG(WARNING) << "AuthService::" << method << ": refused, " << error;
}

// A request the schema does not allow (an unknown enum value, a text over its
// limit): INVALID with the field, logged.
template <typename Response>
bool RefusedAsInvalid(const char* method, const google::protobuf::Message& item, Response* response) {
  // An empty problem text means the request passes, and the response is left untouched. On true
  // the status and error are filled in, but the call is not finished: the handler must still
  // return Done.
  const std::string problem = RequestCheck::Problem(item);
  if (problem.empty()) return false;
  LOG(ERROR) << "AuthService::" << method << ": refusing the request, " << problem;
  response->set_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
  response->set_error(problem);
  return true;
}

// Ends the call, so it has to be a handler's last step: once Finish is called, gRPC may send the
// response and release it together with the request. The default reactor belongs to the context,
// so nothing here deletes it, and it may be finished once per call. The status is OK even for a
// refused request, since the client finds the refusal in the response.
grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// One instance serves all calls, and the callback API may run handlers at the same time on several
// threads. The handlers therefore keep their working data in locals and in the response; the one
// member is the settings handle, read under its lock.
class AuthService final : public audio_worker::AuthService::CallbackService {
 public:
  explicit AuthService(orvex::ArcRwLock<orvex::SystemConfig> settings) : settings_(std::move(settings)) {}

  grpc::ServerUnaryReactor* GetAuthStatus(grpc::CallbackServerContext* context, const google::protobuf::Empty*,
                                          audio_worker::AuthStatus* response) override {
    auto& auth = GrpcAuth::Instance();
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    response->set_mode(static_cast<audio_worker::GrpcAuthMode>(auth.mode()));
    response->set_core_id(auth.core_id());
    const auto certificates = orvex::CertificateStore::Instance().GetStatus();
    response->set_tls(certificates.grpc_tls);
    {
      // The braces end the read guard's life as soon as the two lifetimes are copied, so the
      // settings are not held locked during the calls to the stores below.
      auto config = settings_.read();
      response->set_token_lifetime_seconds(config->data.token_lifetime_s.count());
      response->set_client_certificate_lifetime_seconds(config->data.client_cert_lifetime_s.count());
    }
    // The socket the listener serves, not the one the settings ask for: a
    // file of someone's at its path keeps it shut, and a client sent there
    // would find nothing.
    response->set_local_socket_path(auth.LocalSocketPath());
    response->set_active_api_keys(static_cast<int32_t>(auth.ActiveKeys(orvex::AuthRole::kNone)));
    ToProto(caller, response->mutable_caller());
    response->set_client_certificates(auth.client_certificates());
    // With a core id of "a1" this gives "urn:orvex:core:a1".
    response->set_core_uri("urn:orvex:core:" + auth.core_id());
    // Derived from the caller's role, so a client can learn what it may do without trying. The
    // values are cast by number, as the kinds and roles are.
    for (auto permission : orvex::PermissionsOf(caller.role)) {
      response->add_caller_permissions(static_cast<audio_worker::Permission>(permission));
    }
    response->set_would_refuse_count(auth.would_refuse_count());
    response->set_bad_credential_count(auth.bad_credential_count());
    const orvex::ControllerRecord controller = orvex::ControllerStore::Instance().Get();
    // An empty admin_id marks that no controller is recorded. The controller field is then left
    // unset, which a client can tell apart from a record with empty fields.
    if (!controller.admin_id.empty()) {
      bool full = false;
      // A caller on the local socket gets the full record whatever its role. An anonymous one gets
      // the short form even if its role would grant kAdminister, and for the other kinds that
      // permission decides.
      if (caller.kind == orvex::AuthPrincipalKind::kLocalSocket) full = true;
      else if (caller.kind != orvex::AuthPrincipalKind::kAnonymous)
        full = orvex::RoleGrants(caller.role, orvex::Permission::kAdminister);
      ToProto(controller, full, response->mutable_controller());
    }
    // Last, in the room the rest leaves: a CA file may hold 4 MiB, and a
    // subject's printed escapes make it up to three times as long, so the
    // whole of the trusted CAs could make an answer no client reads.
    const std::size_t taken = response->ByteSizeLong();
    // Both values are unsigned, so a plain subtraction would wrap to a huge room once the other
    // fields exceed the budget. With a budget of 1000, for example, 400 bytes taken leave 600, and
    // 1200 taken leave 0. Fields set after the measurement are not counted, apart from the
    // left-out count, for which ListingBudget has already kept room.
    const std::size_t room = taken < ListingBudget() ? ListingBudget() - taken : 0;
    const uint64_t left_out = OneAnswer::List(certificates.ca_certificates, response->mutable_trusted_cas(), room,
                                              [](const orvex::CertificateInfo& ca, audio_worker::TrustedCa* out) {
                                                out->set_subject(ca.subject);
                                                out->set_sha256(ca.sha256_fingerprint);
                                              });
    response->set_trusted_cas_left_out(left_out);
    LogLeftOut("GetAuthStatus", response->trusted_cas_size(), left_out, "trusted CA(s)");
    return Done(context);
  }

  grpc::ServerUnaryReactor* SetAuthMode(grpc::CallbackServerContext* context,
                                        const audio_worker::SetAuthModeRequest* request,
                                        audio_worker::SetAuthModeResponse* response) override {
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    // Echoed before the outcome is known, so a refused call carries the client's data back as
    // well.
    response->set_user_data(request->user_data());
    LOG(INFO) << "AuthService::SetAuthMode " << static_cast<int>(request->mode()) << " by " << caller.name;
    const std::string error = GrpcAuth::Instance().SetMode(static_cast<orvex::AuthMode>(request->mode()), caller);
    LogRefusal("SetAuthMode", error);
    response->set_status(StatusOf(error.empty()));
    response->set_error(error);
    return Done(context);
  }

  grpc::ServerUnaryReactor* CreateApiKey(grpc::CallbackServerContext* context,
                                         const audio_worker::CreateApiKeyRequest* request,
                                         audio_worker::CreateApiKeyResponse* response) override {
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    response->set_user_data(request->user_data());
    LOG(INFO) << "AuthService::CreateApiKey '" << request->name() << "' by " << caller.name;
    const auto created = GrpcAuth::Instance().CreateKey(request->name(), static_cast<orvex::AuthRole>(request->role()),
                                                        request->lifetime_seconds());
    LogRefusal("CreateApiKey", created.error);
    response->set_status(StatusOf(created.error.empty()));
    response->set_error(created.error);
    // The key text and its record are filled in only on success; after a refusal the reply holds
    // just the status and the error. The log names the key but does not contain its text.
    if (created.error.empty()) {
      response->set_api_key(created.api_key);
      ToProto(created.record, response->mutable_info());
    }
    return Done(context);
  }

  grpc::ServerUnaryReactor* ListApiKeys(grpc::CallbackServerContext* context, const google::protobuf::Empty*,
                                        audio_worker::ListApiKeysResponse* response) override {
    const uint64_t left_out = OneAnswer::List(
        GrpcAuth::Instance().Keys(), response->mutable_keys(), ListingBudget(),
        [](const orvex::ApiKeyRecord& record, audio_worker::ApiKeyInfo* out) { ToProto(record, out); });
    response->set_keys_left_out(left_out);
    LogLeftOut("ListApiKeys", response->keys_size(), left_out, "key(s)");
    return Done(context);
  }

  grpc::ServerUnaryReactor* RevokeApiKey(grpc::CallbackServerContext* context,
                                         const audio_worker::RevokeApiKeyRequest* request,
                                         audio_worker::RevokeApiKeyResponse* response) override {
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    response->set_user_data(request->user_data());
    LOG(INFO) << "AuthService::RevokeApiKey " << request->id() << " by " << caller.name;
    // Revoke reports only yes or no, so a failure here reaches the client as FAIL without a text.
    response->set_status(StatusOf(GrpcAuth::Instance().Revoke(request->id())));
    return Done(context);
  }

  grpc::ServerUnaryReactor* RevokeCertificate(grpc::CallbackServerContext* context,
                                              const audio_worker::RevokeCertificateRequest* request,
                                              audio_worker::RevokeCertificateResponse* response) override {
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    response->set_user_data(request->user_data());
    LOG(INFO) << "AuthService::RevokeCertificate " << request->serial() << " by " << caller.name;
    const std::string error = GrpcAuth::Instance().RevokeCertificate(request->serial(), request->note());
    response->set_status(StatusOf(error.empty()));
    response->set_error(error);
    return Done(context);
  }

  grpc::ServerUnaryReactor* ListRevokedCertificates(grpc::CallbackServerContext* context,
                                                    const google::protobuf::Empty*,
                                                    audio_worker::ListRevokedCertificatesResponse* response) override {
    const uint64_t left_out = OneAnswer::List(
        GrpcAuth::Instance().RevokedCertificates(), response->mutable_certificates(), ListingBudget(),
        [](const auto& record, audio_worker::RevokedCertificate* out) {
          out->set_serial(record.serial);
          out->set_note(record.note);
          out->set_revoked_unix_ms(record.revoked_unix_ms);
        });
    response->set_certificates_left_out(left_out);
    LogLeftOut("ListRevokedCertificates", response->certificates_size(), left_out, "revocation(s)");
    return Done(context);
  }

  grpc::ServerUnaryReactor* RequestRestart(grpc::CallbackServerContext* context,
                                           const audio_worker::RequestRestartRequest* request,
                                           audio_worker::RequestRestartResponse* response) override {
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    response->set_user_data(request->user_data());
    LOG(INFO) << "AuthService::RequestRestart by " << caller.name;
    // First of two steps: nothing is confirmed here. The reply carries a token and its expiry, and
    // the client hands the token to ConfirmRestart. Both steps name Action::Restart and pass the
    // caller, so CoreRestart can hold the confirmation against the request.
    const auto result =
        orvex::CoreRestart::Instance().Request(caller, request->reason(), orvex::CoreRestart::Action::Restart);
    response->set_status(StatusOf(result.error.empty()));
    response->set_error(result.error);
    response->set_token(result.token);
    response->set_expires_unix_ms(result.expires_unix_ms);
    return Done(context);
  }

  grpc::ServerUnaryReactor* ConfirmRestart(grpc::CallbackServerContext* context,
                                           const audio_worker::ConfirmRestartRequest* request,
                                           audio_worker::ConfirmRestartResponse* response) override {
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    response->set_user_data(request->user_data());
    LOG(INFO) << "AuthService::ConfirmRestart by " << caller.name;
    const std::string error =
        orvex::CoreRestart::Instance().Confirm(caller, request->token(), orvex::CoreRestart::Action::Restart);
    response->set_status(StatusOf(error.empty()));
    response->set_error(error);
    return Done(context);
  }

  grpc::ServerUnaryReactor* ListActiveRpcStreams(grpc::CallbackServerContext* context, const google::protobuf::Empty*,
                                                 audio_worker::ListActiveRpcStreamsResponse* response) override {
    // The answer's own fields, the count of those left out at its largest included.
    std::size_t answer_bytes = 2 * (1 + google::protobuf::io::CodedOutputStream::VarintSize64(~uint64_t{0}));
    uint64_t left_out = 0;
    for (const auto& stream : orvex::ActiveRpcStreams::Instance().List()) {
      // After the first stream that does not fit, the rest are only counted, even if a smaller one
      // would still fit, so the answer holds an unbroken front part of the list. If the third of
      // five streams is too large, two are listed and left_out ends at 3.
      if (left_out > 0) {
        ++left_out;
        continue;
      }
      // Built apart from the response so that its size can be measured before it is added.
      audio_worker::ActiveRpcStream listed;
      auto* out = &listed;
      out->set_id(stream->id);
      out->set_method(stream->method);
      out->set_type(static_cast<audio_worker::RpcStreamType>(stream->type));
      // The peer text decoded ("ipv6:[::1]:40000"), as people read it.
      const orvex::RpcPeer parsed = orvex::ParseRpcPeer(stream->Peer());
      out->set_peer(parsed.Text());
      out->set_transport(parsed.transport);
      out->set_address(parsed.address);
      out->set_port(parsed.port);
      ToProto(stream->Caller(), out->mutable_caller());
      out->set_started_unix_ms(stream->started_unix_ms);
      // The two counters are loaded one after the other while the stream may be running, so they
      // need not belong to the same instant.
      out->set_messages_sent(stream->messages_sent.load());
      out->set_messages_received(stream->messages_received.load());
      const std::size_t framed = OneAnswer::FramedSize(listed);
      // Subtracting on this side cannot wrap: answer_bytes starts at 22 and grows only by entries
      // that passed this very test, so it stays within the limit. An entry that fills the
      // remaining room exactly is still listed.
      if (framed > kMaxStreamListingBytes - answer_bytes) {
        left_out = 1;
        continue;
      }
      answer_bytes += framed;
      *response->add_streams() = std::move(listed);
    }
    response->set_sampled_unix_ms(orvex::UnixMillisSinceEpoch());
    if (left_out > 0) {
      response->set_streams_left_out(left_out);
      LOG(WARNING) << "AuthService::ListActiveRpcStreams: " << response->streams_size() << " open stream(s) listed, "
                   << left_out << " more left out: the answer holds " << kMaxStreamListingBytes << " bytes";
    }
    return Done(context);
  }

  grpc::ServerUnaryReactor* SetController(grpc::CallbackServerContext* context,
                                          const audio_worker::SetControllerRequest* request,
                                          audio_worker::SetControllerResponse* response) override {
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    response->set_user_data(request->user_data());
    const auto& in = request->controller();
    LOG(INFO) << "AuthService::SetController " << in.admin_id() << " by " << caller.name;
    // Only what the client may state is copied. The time and the setter's name are not taken from
    // the request; the name comes from the authenticated caller, handed to Set below.
    orvex::ControllerRecord record;
    record.admin_id = in.admin_id();
    record.admin_name = in.admin_name();
    record.admin_url = in.admin_url();
    record.contact = in.contact();
    record.ca_sha256.assign(in.ca_sha256().begin(), in.ca_sha256().end());
    record.panel_auth_public_key = BytesOf(in.panel_auth_public_key());
    record.panel_auth_key_endorsement = BytesOf(in.panel_auth_key_endorsement());
    record.panel_auth_core_secret = BytesOf(in.panel_auth_core_secret());
    // The record's own limits (a name of 100 bytes, a contact of 200, eight
    // CA fingerprints) are tighter than the schema's: they judge first, so
    // that a refusal names the limit that holds, whatever the length. The
    // schema's check then judges what the record does not keep.
    orvex::ControllerRecord judged = record;
    // Validate works on a copy, so any change it makes to its argument does not reach the record
    // that is stored. A refusal here is reported as FAIL, one from the schema check below as
    // INVALID.
    if (const std::string problem = orvex::ControllerStore::Validate(judged); !problem.empty()) {
      LogRefusal("SetController", problem);
      response->set_status(StatusOf(false));
      response->set_error(problem);
      return Done(context);
    }
    if (RefusedAsInvalid("SetController", in, response)) return Done(context);
    auto& store = orvex::ControllerStore::Instance();
    // Set takes the record by move, and the endorsement check afterwards still needs its admin_id
    // and keys, hence this copy.
    const orvex::ControllerRecord recorded = record;
    const std::string error = store.Set(std::move(record), caller.name);
    LogRefusal("SetController", error);
    // Advice for the log only: a missing endorsement changes neither the status nor the stored
    // record. A controller without a sign-in key has nothing to check.
    if (error.empty() && !recorded.panel_auth_public_key.empty()) WarnUnlessEndorsed(recorded);
    response->set_status(StatusOf(error.empty()));
    response->set_error(error);
    // Read back from the store instead of echoing the request, so the client sees what is
    // recorded, including the setter and the time.
    if (error.empty()) ToProto(store.Get(), true, response->mutable_controller());
    return Done(context);
  }

  // Panel sign-in through the administration application needs its key
  // endorsed by the trusted signing key; say so when it is not.
  void WarnUnlessEndorsed(const orvex::ControllerRecord& record) const {
    // The key's text is copied out under the lock; decoding and the signature check then run
    // without holding up the settings.
    std::string trusted;
    {
      const auto settings = settings_.read();
      trusted = settings->data.panel_auth_signing_key;
    }
    const auto key = orvex::signing::DecodeBase64(trusted);
    // The reverse of BytesOf, for EndorsementValid, which is given all three values as strings.
    const auto text = [](const orvex::signing::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
    // The order matters: the key is dereferenced only after the tests that a signing key is
    // configured and that its Base64 could be decoded. Each of the three failures leads to the
    // same warning.
    if (trusted.empty() || !key ||
        !orvex::panel_auth::EndorsementValid(text(*key), text(record.panel_auth_public_key),
                                             text(record.panel_auth_key_endorsement)))
      LOG(WARNING) << "AuthService::SetController: the panel sign-in key of " << record.admin_id
                   << " isn't endorsed by this core's [grpc_auth] panel_auth_signing_key, so panel users can't sign in"
                      " through it";
  }

  grpc::ServerUnaryReactor* ClearController(grpc::CallbackServerContext* context,
                                            const audio_worker::ClearControllerRequest* request,
                                            audio_worker::ClearControllerResponse* response) override {
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    response->set_user_data(request->user_data());
    LOG(INFO) << "AuthService::ClearController by " << caller.name;
    const bool ok = orvex::ControllerStore::Instance().Clear(caller.name);
    response->set_status(StatusOf(ok));
    if (!ok) response->set_error("the controlling Admin could not be cleared");
    return Done(context);
  }

  grpc::ServerUnaryReactor* SetStreamPartners(grpc::CallbackServerContext* context,
                                              const audio_worker::SetStreamPartnersRequest* request,
                                              audio_worker::SetStreamPartnersResponse* response) override {
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    response->set_user_data(request->user_data());
    LOG(INFO) << "AuthService::SetStreamPartners (" << request->certificate_pems_size() << ") by " << caller.name;
    std::string error;
    if (request->certificate_pems_size() > kMaxPartners) {
      error = "at most " + std::to_string(kMaxPartners) + " partner certificates";
    }
    // The loop runs even if the count was already refused, and a later finding replaces the
    // earlier text: 65 certificates with one oversized among them are refused for the size.
    for (const auto& pem : request->certificate_pems()) {
      if (pem.size() > kMaxPartnerPemBytes) error = "a partner certificate is larger than 64 KiB";
    }
    auto& partners = orvex::StreamPartners::Instance();
    // The list goes to the store only when both limits hold, so a request over a limit leaves the
    // present partners as they were.
    if (error.empty()) {
      error = partners.Set(std::vector<std::string>(request->certificate_pems().begin(),
                                                    request->certificate_pems().end()));
    }
    LogRefusal("SetStreamPartners", error);
    // Has to come before the note below, which reuses the error text: computed after it, a list
    // that was taken would be reported as failed. A client must therefore judge by the status, as
    // SUCCESS can come with a text.
    response->set_status(StatusOf(error.empty()));
    // Taken, but not yet trusted for calls to this core's TLS port: said as the answer's text.
    const bool noted = error.empty() && GrpcAuth::Instance().tls();
    // The note is asked for only when the partners were taken and TLS is on; otherwise the empty
    // string skips the branch and the error stays as it was.
    if (const std::string note = noted ? partners.RestartNote() : std::string(); !note.empty()) {
      LOG(WARNING) << "AuthService::SetStreamPartners: " << note;
      error = note;
    }
    response->set_error(error);
    // Measured after the error text and the user data are set, since both take room from the
    // listing.
    const std::size_t taken = response->ByteSizeLong();
    const std::size_t room = taken < ListingBudget() ? ListingBudget() - taken : 0;
    // Lists what the store holds now, on refusal too, so the client sees which partners are in
    // force after a failed call.
    const uint64_t left_out = OneAnswer::List(partners.List(), response->mutable_partners(), room, PartnerToProto);
    response->set_partners_left_out(left_out);
    LogLeftOut("SetStreamPartners", response->partners_size(), left_out, "partner(s)");
    return Done(context);
  }

  grpc::ServerUnaryReactor* ListStreamPartners(grpc::CallbackServerContext* context, const google::protobuf::Empty*,
                                               audio_worker::ListStreamPartnersResponse* response) override {
    // The answer has no other fields to make room for, so the listing gets the whole budget,
    // unlike in SetStreamPartners.
    const uint64_t left_out = OneAnswer::List(orvex::StreamPartners::Instance().List(), response->mutable_partners(),
                                              ListingBudget(), PartnerToProto);
    response->set_partners_left_out(left_out);
    LogLeftOut("ListStreamPartners", response->partners_size(), left_out, "partner(s)");
    return Done(context);
  }

 private:
  // Read afresh in GetAuthStatus and WarnUnlessEndorsed, and not written in this class. A guard
  // from read() should be kept short, as both places do by copying what they need.
  orvex::ArcRwLock<orvex::SystemConfig> settings_;
};

}  // namespace

// The class sits in the unnamed namespace, so this function is the way to get one. Returning the
// grpc::Service base lets the caller register it without including the generated API; the caller
// owns the object and must keep it alive while the server uses it.
std::unique_ptr<grpc::Service> MakeAuthService(orvex::ArcRwLock<orvex::SystemConfig> settings) {
  return std::make_unique<AuthService>(std::move(settings));
}
