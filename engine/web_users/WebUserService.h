#pragma once

// The one object that knows the browser panel's users and roles, and the gRPC
// service audio_worker.WebUserService (synchronous API) over them.
//
// - Store: the users and roles tables, kept in "web_users.json" (owner-only,
//   written whole through a temporary file) and the journal beside it,
//   "web_users.journal" (JournaledFile): a change appends the users and roles
//   it touched, whole, and syncs them before it is answered; the snapshot is
//   written anew in the background after a quiet spell or once the journal
//   has grown, and at the end. A file that could not be read whole is kept
//   beside itself, as found, before the first save over it. A change that
//   cannot be saved is taken back and answered as failed.
// - Passwords: PBKDF2-HMAC-SHA256 hashes (and the older FNV-1a form, accepted
//   and upgraded), one-time reset codes, the per-name sign-in throttle and the
//   30 s monitor tokens.
// - Sign-in: local passwords and first-password setup with a reset code; new
//   local accounts in reset state.
// - Changes of users and roles go through the mesh when there is one (the
//   hooks of setMesh); without it they are applied to a copy of the local
//   tables with the same rules (web_user_directory) and saved.
// - Directory sign-in (LDAP or Active Directory, orvex::directory) with its
//   settings in "web_directory.json" and the CA files beside it; the roles a
//   directory's groups grant are kept per signed-in user (DirectoryGrant).
// - Microsoft sign-in (orvex::entra): pending sign-ins in memory, bound to
//   the browser, the verified identity kept as a directory grant.
// - On a core the administration application manages, sign-in and password
//   setup go to it through the sealed relay (orvex::panel_auth); its answers
//   are adopted into the users table and the password it sends is kept, so a
//   user still signs in while it is unreachable. The full configuration
//   hands it the users and roles (applyPanelUsers) or gives them back.
// - Client routing: the mesh's record of which core takes new browsers.
// - Sessions: the session table (WebUserSessions); an hourly sweep forgets
//   expired sessions, throttle entries and monitor tokens, and the same
//   thread ends each session at its end's second. Every end of a session
//   closes the panels bound to it and releases the talk latches it left
//   stored (WebAudioHooks::closeSession; without the panel service the
//   latches alone). With the mesh the
//   sessions of every core are shared, and a removal the mesh does not hold
//   yet is offered to it again every few seconds.
// - Every mesh state brings the mesh's users and roles (its copy wins whole;
//   an empty mesh is seeded from this core) and sessions back.
//
// The main mutex guards the tables, the throttle, the grants, the pending
// Microsoft sign-ins and the monitor tokens; functions whose names end in
// Locked (and saveToFile) expect it held. The routing mutex guards the
// routing record and is never held with the main mutex. A sign-in lets it
// go around its PBKDF2 derivation, directory call or relay, its attempt
// admitted by the throttle first and judged again after. Included only by
// .cpp files; the RPC thread uses WebUserServiceFactory.h.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "web_users/AccessChange.h"
#include "web_users/AuthResult.h"
#include "web_users/ClientRoute.h"
#include "web_users/PanelMediaProto.h"
#include "web_users/PanelPartyLines.h"
#include "web_users/RoleLines.h"
#include "web_users/WebPanelHttpStatus.h"
#include "web_users/RoleRecord.h"
#include "web_users/SignInFailureWatch.h"
#include "web_users/SignInThrottle.h"
#include "web_users/UserRecord.h"
#include "web_users/WebAudioHooks.h"
#include "web_users/WebUserMeshHooks.h"
#include "web_users/WebUserSessions.h"
#include "auth/AdminPanelAuth.h"
#include "mesh/MeshStateChanges.h"
#include "config/EngineConfigs.h"
#include "mesh_state.pb.h"
#include "system/JournaledFile.h"
#include "signin/Directory.h"
#include "signin/Entra.h"
#include "web_user.grpc.pb.h"

namespace orvex::http {
class Server;
struct ServerOptions;
}  // namespace orvex::http

namespace web_user_directory {
struct Outcome;
}  // namespace web_user_directory

class WebUserService final : public audio_worker::WebUserService::Service {
 public:
  using MeshHooks = WebUserMeshHooks;
  // The clocks the service reads; empty members read the real ones.
  struct Clock {
    std::function<std::chrono::system_clock::time_point()> system;
    std::function<std::chrono::steady_clock::time_point()> steady;
  };
  // The roles a user holds, with the forced and default role.
  struct UserGrants {
    bool found = false;
    std::vector<std::uint32_t> roleIds;
    std::uint32_t forcedRoleId = 0;
    std::uint32_t defaultRoleId = 0;
  };
  // The role record the panel features work from.
  struct PanelRoleInfo {
    std::uint32_t roleId = 0;
    std::string name;
    bool allPartyLines = false;
    bool hasKeys = false;
    std::vector<audio_worker::WebRolePage> pages;
    std::vector<audio_worker::WebRoleKey> keys;
    audio_worker::WebRoleVideo video;
    audio_worker::PanelEncryption panelEncryption = audio_worker::PanelEncryption{};
    bool global = false;
    audio_worker::WebRoleRmk rmk;
  };
  // What a user who signed in through a directory server or Microsoft was granted.
  struct DirectoryGrant {
    std::vector<std::string> groups;
    std::vector<std::uint32_t> grantedRoleIds;
    bool fromEntra = false;
    // The directory server's or tenant's id; empty in the single form.
    std::string sourceId;
    // The directory server's place in the list when it signed the user in:
    // ids are optional and may repeat, so the id alone may name another.
    std::size_t sourceIndex = 0;
  };
  // The password state of a user the administration application manages, as
  // the mesh carries it: queued here to be published, or as the mesh holds it.
  struct Credential {
    std::string passwordHash;
    bool passwordIsReset = false;
    bool allowEmptyPassword = false;
    std::int64_t changedAtMs = 0;
  };
  // A Microsoft sign-in in progress, under its state.
  struct EntraPending {
    std::string nonce;
    std::string codeVerifier;
    std::string redirectUri;
    // Given to the browser in the "orvex_entra" cookie.
    std::string browserKey;
    std::chrono::steady_clock::time_point startedAt;
    bool remember = false;
    std::string tenantId;
    // The address of the client that started it.
    std::string address;
  };
  struct EntraStart {
    std::string authorizeUrl;
    std::string state;
    std::string browserKey;
  };
  // Old user id to new user id.
  using Renames = std::map<std::string, std::string>;
  using PanelAuthSettingsSource = std::function<orvex::panel_auth::Settings()>;
  // The party lines a panel may use: none means every line offered to panels.
  using Allowance = std::optional<std::vector<std::uint32_t>>;
  // One change of the users table, applied the same way with and without the mesh.
  using Change = std::function<web_user_directory::Outcome(audio_worker::MeshWebUsers&)>;

  // Iterations of every new password hash.
  static constexpr std::uint32_t kHashIterations = 100000;
  // A monitor token admits one connection within this time.
  static constexpr std::chrono::seconds kMonitorTokenLifetime{30};
  // Monitor tokens waiting to be used at once: far more monitors than open
  // within one lifetime, few enough that a client asking in a loop cannot
  // grow the table (each make scans it under the main mutex) without end.
  static constexpr std::size_t kMaxMonitorTokens = 4096;
  // Between two sweeps of sessions, throttle entries and monitor tokens.
  static constexpr std::chrono::seconds kSweepInterval{3600};
  // How often the sweep looks whether a burst of failed sign-ins is over.
  static constexpr std::chrono::seconds kBurstLook{1};
  // A Microsoft sign-in must come back within this time; at most this many
  // wait at once, and at most the share of one client address. A start past
  // either bound takes the place of the oldest sign-in of its own address, or,
  // when all wait, of the address holding the most.
  static constexpr std::chrono::seconds ENTRA_PENDING_SECONDS{600};
  static constexpr std::size_t ENTRA_PENDING_LIMIT = 1000;
  static constexpr std::size_t ENTRA_PENDING_PER_ADDRESS = 50;

  // Reads the users file and starts the sweep thread.
  WebUserService(std::string_view usersFile, orvex::EngineConfigs configs, Clock clock = {});
  ~WebUserService() override;
  WebUserService(const WebUserService&) = delete;
  WebUserService& operator=(const WebUserService&) = delete;

  // The store.
  void loadFromFile();
  // Writes the tables and the managed flag; false (logged) when the file, or
  // the copy of an unread file kept before it, cannot be written. The caller
  // keeps the tables as they are (the mesh's copy, the administration
  // application's): the file then owes them, and is written again after each
  // quiet spell until it holds them.
  bool saveToFile();
  // Forgets sessions and throttle entries once an hour and each session at
  // its end, so that the panels bound to it close then.
  void sweepLoop();
  // Tells the sweep thread that a session joined the table.
  void rescheduleSweep();
  // The sessions that ended: the panels bound to them close with their reason.
  void sessionsEnded(const std::vector<WebUserSessions::Ended>& ended);
  void pruneAuthThrottle();
  void pruneMonitorTokens();
  std::int64_t nowEpochSeconds() const;
  WebUserSessions& sessions() { return sessions_; }

  // Passwords and reset codes (no lock).
  static std::optional<std::string> hashPassword(std::string_view password);
  static std::string legacyHashPassword(std::string_view password);
  static bool verifyPassword(std::string_view password, std::string_view stored, bool* rehash);
  // A stored hash of the current strength that no typed password matches in
  // practice: a refused sign-in of an unknown name derives against it, so it
  // costs what a wrong password does and its answer's time does not tell
  // which names exist.
  static const std::string& standInHash();
  static bool fromHex(std::string_view text, std::vector<unsigned char>& bytes);
  static std::optional<std::string> generateResetToken();
  static std::string normalizeToken(std::string_view text);

  // The throttle and the monitor tokens (main mutex held, but consumeMonitorToken).
  std::int64_t throttleRemaining(const std::string& key) const;
  void recordAuthFailure(const std::string& key);
  void clearAuthFailures(const std::string& key);
  // An attempt at a check the throttle guards (a password, a reset code, a
  // directory or the administration application), admitted before the check
  // and counted in flight until endAuthAttemptLocked (SignInAttempt does
  // both). The check runs with the main mutex let go, so a name's attempts in
  // flight count as failures to come: one is admitted only while the name is
  // free and would still be free with all of them failed; else it waits,
  // through lock, for them to end, so that concurrent attempts check no more
  // than back-to-back ones would before the lock.
  struct AuthAdmission {
    bool admitted = false;
    // Not admitted: the seconds the name is locked for; 0 when the wait ran out.
    std::int64_t lockedSeconds = 0;
  };
  AuthAdmission admitAuthAttemptLocked(const std::string& key, std::unique_lock<std::mutex>& lock);
  void endAuthAttemptLocked(const std::string& key);
  // A name's attempts in flight (main mutex held).
  std::int32_t authAttemptsInFlightLocked(const std::string& key) const;
  std::optional<std::string> consumeMonitorToken(std::string_view token);

  // Sign-in flows; each takes the main mutex itself.
  // address: the client's, when known; failures lock the name out for that
  // address only, so that one address cannot keep a user out from elsewhere.
  AuthResult login(std::string_view userId, std::string_view password, std::string_view address = {});
  AuthResult resetPassword(std::string_view userId, std::string_view resetCode, std::string_view newPassword,
                           std::string_view address = {});
  AuthResult createUser(std::string_view userId);
  static std::string TooManyAttempts(std::int64_t seconds);
  // Why a new password is refused, or an empty text: one that is not empty
  // holds 5 to 64 characters (UTF-8, counted as characters, not bytes),
  // whichever way it is set (reset code, first setup, change).
  static std::string NewPasswordProblem(std::string_view password);
  // The answer of an attempt that found no room within its wait.
  static constexpr const char* kSignInsBusy = "Too many sign-ins at once; please try again in a moment";
  static std::string AdminUnreachableError(std::string_view reason, std::string_view fallback);
  // Why a role or user record is refused, or an empty text: the one judge of
  // a record the API sets and of one the administration application's
  // configuration hands over (its texts and codes, and its own media
  // settings as the panels take them).
  static std::string RecordProblem(const audio_worker::WebRole& role);
  static std::string RecordProblem(const audio_worker::WebUser& user);

  // Directory sign-in settings and their files (each takes the main mutex, but *Locked).
  void loadDirectory();
  bool saveDirectoryLocked();
  // The CA files of the settings in force, which the LDAP client reads by
  // path: written for every PEM text, removed where there is none.
  bool writeDirectoryCaFilesLocked();
  // Puts the settings in force once they are saved; when they cannot be,
  // the settings of before stay in force with their CA files, and false.
  bool takeDirectoryLocked(const audio_worker::DirectoryConfig& config);
  std::string directoryFilePath() const;
  std::string directoryCaPath() const;
  std::string directoryCaPath(std::size_t index) const;
  audio_worker::DirectoryConfig directoryConfig() const;
  // Settings copied from the active core of a failover group; empty when
  // installed or unchanged, else why not (the settings of before stay).
  std::string replaceDirectoryConfig(const audio_worker::DirectoryConfig& config);
  std::vector<std::string> regrantLocked();
  const UserRecord* findDirectoryNameLocked(const std::string& name) const;
  std::optional<DirectoryGrant> directoryGrant(const std::string& user) const;
  void setDirectoryClient(orvex::directory::ClientPtr client);
  void setEntraTokenClient(orvex::entra::TokenClientPtr client);

  // The relay to the administration application (main mutex held, but setPanelAuth,
  // applyRenames and publishCredentials).
  void setPanelAuth(std::shared_ptr<orvex::panel_auth::Client> client, PanelAuthSettingsSource settings);
  orvex::panel_auth::Reply relayLocked(const orvex::panel_auth::Request& request, std::unique_lock<std::mutex>& lock);
  UserRecord* adoptReplyLocked(const std::string& name, const orvex::panel_auth::Reply& reply, Renames& renames);
  bool renameLocked(const std::string& from, const std::string& to, Renames& renames);
  void queueCredentialLocked(const UserRecord& user);
  UserRecord* findPanelUserLocked(const std::string& uuid, const std::string& name);
  // throttleKey: the key the sign-in's failures count under (the name and
  // the client's address).
  AuthResult cachedLoginLocked(const std::string& name, const std::string& throttleKey, std::string_view password,
                               const std::string& reason, std::unique_lock<std::mutex>& lock);
  // A managed user's own password change through the administration
  // application; the other sessions of the user end on success.
  AuthResult changePassword(std::string_view user, std::string_view current, std::string_view next,
                            std::string_view sessionToken);
  void applyRenames(const Renames& renames);
  void publishCredentials();

  // Users and roles owned by the administration application through the full
  // configuration (each takes the main mutex).
  void applyPanelUsers(const google::protobuf::RepeatedPtrField<audio_worker::WebUser>& users,
                       const google::protobuf::RepeatedPtrField<audio_worker::WebRole>& roles);
  void releasePanelUsers();
  // The managed users and roles without any secret; false (lists untouched) when not managed.
  bool panelUsers(google::protobuf::RepeatedPtrField<audio_worker::WebUser>* users,
                  google::protobuf::RepeatedPtrField<audio_worker::WebRole>* roles) const;
  bool managedByAdmin() const { return managedByAdmin_.load(); }
  // The managed users' credentials of the last mesh state: a newer one is taken, an older one answered.
  void applyMeshCredentials(const google::protobuf::Map<std::string, audio_worker::PanelCredential>& credentials);
  static void TakeCredential(UserRecord& user, const Credential& credential);

  // Sign-in sessions (the routes' side of the session table).
  std::optional<std::string> createSession(std::string_view user, bool rememberMe, std::uint64_t hardSeconds);
  std::optional<WebUserSessions::Session> validateSession(std::string_view token);
  void removeSession(std::string_view token);
  // What binding a panel's connection to a sign-in session ("/connect") came to.
  enum class PanelConnect { kBound, kUnknownConnection, kNoAudioService, kSignedOut };
  // Binds the connection of connToken to the session of sessionToken, as the
  // request found it (session). The session is read again once the
  // connection is bound: a session that ended in between found the
  // connection not yet bound, so it is unbound and closed here as that end
  // would have done (kSignedOut); one whose role changed in between moves
  // the connection to that role.
  PanelConnect connectPanel(std::string_view sessionToken, const WebUserSessions::Session& session,
                            const std::string& connToken, const std::string& clientKind,
                            const ClientCapabilities& capabilities);
  bool knownSessionUser(const std::string& user) const;
  std::int32_t logicalCoreId() const;
  // The sessions that still sign a browser in (the panel status shows them).
  std::size_t sessionCount() const { return sessions_.liveCount(); }
  // The session cookie's Max-Age: the sessions' absolute lifetime or the sign-in's shorter cap,
  // and without remember-me at most the idle time.
  std::uint64_t cookieLifetime(bool rememberMe, std::uint64_t sessionSeconds) const;

  // The panel's web server. httpMutex_ serialises start, stop and status.
  bool startHttpServer();
  void stopHttpServer();
  WebPanelHttpStatus httpStatus() const;
  std::size_t userCount() const;
  std::size_t roleCount() const;
  bool hasUsers() const { return userCount() > 0; }
  // Set by the web panel settings' tests and by a stopping engine.
  const std::atomic<bool>& httpStopping() const { return httpStopping_; }

  // What roles allow (each takes the main mutex, but grantsLocked).
  UserGrants grantsLocked(std::string_view user) const;
  Allowance getAllowedPartyLineIds(std::string_view user, std::uint32_t roleId, const PanelPartyLines& panelLines) const;
  // The allowances of several panels' bindings (user, requested role) at
  // once, in their order: the lines no role claims are worked out once for all.
  using Binding = std::pair<std::string, std::uint32_t>;
  std::vector<Allowance> getAllowedPartyLineIds(const std::vector<Binding>& bindings,
                                                const PanelPartyLines& panelLines) const;
  // Of these users, those who hold one of the roles (their own or granted).
  std::set<std::string> holdersAmong(const std::set<std::string>& users, const std::set<std::uint32_t>& roles) const;
  std::vector<std::string> roleLineMembers(std::uint32_t lineId, const PanelPartyLines& panelLines) const;
  // Names the browser connections of one sign-in session: the token's SHA-256 in hex.
  static std::string sessionTag(std::string_view token);
  std::optional<PanelRoleInfo> getPanelRole(std::string_view user, std::uint32_t roleId) const;
  // Changes whenever what decides the user's panel roles, or what their role
  // choice lists of them among these lines and names, changes.
  std::string panelRolesSignature(std::string_view user, const PanelPartyLines& panelLines,
                                  const PartyLineNames& names) const;
  // The same, each line's name looked up as needed.
  std::string panelRolesSignatureOf(std::string_view user, const PanelPartyLines& panelLines,
                                    const PartyLineNameOf& nameOf) const;
  // The user is known on every core of the mesh.
  bool isGlobalUser(std::string_view user) const;
  orvex::panel_media::Resolved panelMedia(std::string_view user, std::uint32_t roleId,
                                          const orvex::panel_media::AudioProfile& defaultAudio,
                                          const orvex::panel_media::VideoProfile& defaultVideo) const;
  // Only users kept by the administration application change their password here.
  bool canChangePassword(std::string_view user) const;

  // Microsoft sign-in (each takes the main mutex, but entraLoginLocked).
  bool entraSignInEnabled() const;
  std::vector<std::pair<std::string, std::string>> entraTenantChoices() const;
  // Gives none and a reason code in error ("off", "failed") when refused;
  // address is the client's, whose share of the pending sign-ins it counts in.
  std::optional<EntraStart> beginEntraSignIn(std::string_view host, bool remember, std::string* error,
                                             std::string_view tenantId, std::string_view address);
  // Erases the pending sign-in a new one from address takes the place of, if
  // any must give way (main mutex held).
  void makeEntraRoomLocked(std::string_view address);
  // The pending sign-in's remember-me choice goes to remember when its state is known.
  AuthResult finishEntraSignIn(std::string_view state, std::string_view code, std::string_view browserKey,
                               bool* remember);
  AuthResult entraLoginLocked(const orvex::entra::Identity& identity, const audio_worker::EntraConfig& tenantConfig,
                              const std::string& tenantId);
  std::size_t pendingEntraCount() const;

  // The mesh's client-routing record and what it decides for this core.
  void applyClientRouting(const audio_worker::ClientRouting& routing);
  orvex::ClientRouteDecision clientRoute() const;
  bool acceptingNewUsers() const;

  // The mesh, or its local stand-in.
  void setMesh(MeshHooks hooks);
  // The browser panel service, bound by the engine when it makes one.
  void setAudioService(WebAudioHooks hooks);
  // Called after the users or roles changed while they are part of the
  // engine's configuration (the administration application manages them);
  // the service's own calls do not mark the configuration otherwise.
  void setConfigurationChanged(std::function<void()> changed);
  WebAudioHooks audioService() const;
  bool meshActive() const;
  bool commitToMesh(const audio_worker::MeshEntry& entry, std::string* error);
  // Without the mesh, the change runs on a table of only the users and roles
  // it names (every rule looks at those alone), and only they are replaced.
  // `consulted` roles go into that table for the rules to judge by (a user
  // given them) but are not changed, so their panels are not told.
  bool applyChange(const audio_worker::MeshEntry& entry, const Change& apply, std::vector<std::string> users,
                   std::vector<std::uint32_t> roles, std::string* error,
                   const std::vector<std::uint32_t>& consulted = {});
  audio_worker::MeshWebUsers toDirectoryLocked() const;
  // With reapply, every bound panel's access is worked out again.
  void revokeUsers(const std::vector<std::string>& ids, bool reapply);
  // Only the access of the bound panels the change reaches.
  void revokeUsers(const std::vector<std::string>& ids, const AccessChange& reapply);
  // Deleted or reset accounts: their sessions end, their panels are revoked and closed.
  void removeUsers(const std::vector<std::string>& ids);
  // Deleted accounts only: the member volumes each gave and was given are
  // forgotten, so that a new account of the name inherits none.
  void forgetDeletedUsers(const std::vector<std::string>& ids);
  std::int32_t selfCoreId() const;
  // Each new mesh state, in this order: the managed users' credentials
  // (applyMeshCredentials), the users and roles with the state's log index,
  // then the sessions. The mesh's directory replaces the local tables; a
  // mesh without one is seeded from them. Only the records the changes name,
  // and those changed here since the last state, are compared, unless the
  // changes are everything.
  void applyMeshDirectory(const audio_worker::MeshWebUsers& users, std::uint64_t appliedIndex,
                          const MeshStateChanges& changes = {});
  void applyMeshSessions(const audio_worker::MeshState& state);
  // The session table's changes, proposed to the mesh without waiting. A
  // removal stays pending, and keeps this core's copy from coming back, until
  // a mesh state holds it: a logout made while the mesh has no leader is not
  // undone by the mesh's older copy.
  void publishSessions(const WebUserSessions::Replication& replication);
  // Proposes the pending removals again; how many entries were proposed.
  std::size_t retryRemovals();
  std::size_t pendingRemovals() const;

  // audio_worker.WebUserService. The deliveries between cores go to the
  // mesh relays, which admit the calling core.
  grpc::Status CreateUser(grpc::ServerContext* context, const audio_worker::CreateWebUserRequest* request,
                          audio_worker::CreateWebUserResponse* response) override;
  grpc::Status DeleteUser(grpc::ServerContext* context, const audio_worker::DeleteWebUserRequest* request,
                          audio_worker::DeleteWebUserResponse* response) override;
  grpc::Status GetUsers(grpc::ServerContext* context, const google::protobuf::Empty* request,
                        audio_worker::GetWebUsersResponse* response) override;
  grpc::Status ResetUser(grpc::ServerContext* context, const audio_worker::ResetWebUserRequest* request,
                         audio_worker::ResetWebUserResponse* response) override;
  grpc::Status UpdateUser(grpc::ServerContext* context, const audio_worker::UpdateWebUserRequest* request,
                          audio_worker::UpdateWebUserResponse* response) override;
  grpc::Status SetRoles(grpc::ServerContext* context, const audio_worker::SetWebRolesRequest* request,
                        audio_worker::SetWebRolesResponse* response) override;
  grpc::Status RemoveRoles(grpc::ServerContext* context, const audio_worker::RemoveWebRolesRequest* request,
                           audio_worker::RemoveWebRolesResponse* response) override;
  grpc::Status GetRoles(grpc::ServerContext* context, const google::protobuf::Empty* request,
                        audio_worker::GetWebRolesResponse* response) override;
  grpc::Status CreateMonitorToken(grpc::ServerContext* context, const audio_worker::CreateMonitorTokenRequest* request,
                                  audio_worker::CreateMonitorTokenResponse* response) override;
  grpc::Status SetDirectoryConfig(grpc::ServerContext* context, const audio_worker::SetDirectoryConfigRequest* request,
                                  audio_worker::SetDirectoryConfigResponse* response) override;
  grpc::Status GetDirectoryConfig(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                  audio_worker::DirectoryConfig* response) override;
  grpc::Status TestDirectorySignIn(grpc::ServerContext* context, const audio_worker::TestDirectorySignInRequest* request,
                                   audio_worker::TestDirectorySignInResponse* response) override;
  grpc::Status GetPanelSessions(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                audio_worker::GetWebPanelSessionsResponse* response) override;
  grpc::Status GetPanelKeyStates(grpc::ServerContext* context, const audio_worker::GetPanelKeyStatesRequest* request,
                                 audio_worker::GetPanelKeyStatesResponse* response) override;
  grpc::Status RemoteMicKill(grpc::ServerContext* context, const audio_worker::RemoteMicKillRequest* request,
                             audio_worker::RemoteMicKillResponse* response) override;
  grpc::Status DeliverPeerText(grpc::ServerContext* context, const audio_worker::DeliverPeerTextRequest* request,
                               audio_worker::DeliverPeerTextResponse* response) override;
  grpc::Status DeliverPeerRmk(grpc::ServerContext* context, const audio_worker::DeliverPeerRmkRequest* request,
                              audio_worker::RemoteMicKillResponse* response) override;

 private:
  struct Tables {
    std::unordered_map<std::string, UserRecord> users;
    std::unordered_map<std::uint32_t, RoleRecord> roles;
    // The users and roles changed here while this core's mesh node did not
    // run, each with the digest of its mesh form before the first such
    // change (FormDigest): while the mesh still holds that, its older copy
    // does not replace them, and they are offered to the mesh when it runs
    // again, until a mesh state holds them as they are here. Kept in the
    // users file ("unshared").
    std::map<std::string, std::string> unsharedUsers;
    std::map<std::uint32_t, std::string> unsharedRoles;
  };
  // Reads a users file into the tables; empty when it was read whole, else
  // why not (the tables then hold what was read before the fault). Each
  // stored setting a change could not set is left out, and named in leftOut.
  static std::string readUsersDocument(std::string_view text, Tables& tables, bool& managedByAdmin,
                                       std::vector<std::string>* leftOut = nullptr);
  // A change answered SUCCESS must still be there after a restart: when the
  // users file cannot be written the change is taken back with this answer.
  static constexpr const char* kSaveFailed = "The core couldn't save the users file";

  struct MonitorToken {
    std::string requestedBy;
    std::chrono::steady_clock::time_point expiry;
  };

  std::chrono::steady_clock::time_point steadyNow() const;
  // The clock of the throttle and the failure watch, in seconds: the steady
  // one, so that a lock and the burst window last their length when the wall
  // clock is set back or ahead.
  std::int64_t throttleSeconds() const;
  // The web server, httpMutex_ held.
  void stopHttpServerLocked();
  bool startHttpServerLocked();
  void registerHttpRoutes();
  void registerTlsMissingRoutes(const std::string& reason);
  // The redirect port is a second door to the same engine: it keeps the
  // panel's bounds on connections and on the time for a request head.
  void startRedirectServerLocked(const std::string& host, std::uint16_t redirectPort, std::uint16_t httpsPort,
                                 const orvex::http::ServerOptions& options);
  // The users and roles a change touches, as they were before it (absent:
  // there was none of that id).
  struct Undo {
    std::map<std::string, std::optional<UserRecord>> users;
    std::map<std::uint32_t, std::optional<RoleRecord>> roles;
  };
  Undo undoLocked(const std::vector<std::string>& users, const std::vector<std::uint32_t>& roles = {}) const;
  // Saves after a change; on failure puts the users and roles of before back and gives false.
  bool saveOrRestoreLocked(Undo before);
  // Saves a change of only the users and roles `changed` names: one journal
  // record of them as they are now (a snapshot when there is no journal yet).
  bool saveChangedToFile(const Undo& changed);
  // After a save: bumps the configuration's generation and tells the
  // configuration while the tables are part of it (usersMutex_ held).
  void tablesChangedLocked();
  // saveToFile without owing the tables when it fails.
  bool saveWholeFile();
  // Writes the snapshot from the tables; every record a change left alone is
  // written from the text it was last written as.
  bool writeUsersFile();
  // What the last writes left unsaved, which kSaveFailedCondition tells while
  // it lasts: a change the journal could not take (cleared by the next write
  // that succeeds), or a snapshot that could not be written (cleared only by a
  // snapshot written).
  enum class Unsaved { kNone, kJournal, kSnapshot };
  void saveFailedLocked(Unsaved what, const std::string& error);
  void savedLocked(Unsaved what);
  // What a change of these users and roles (as they were before it, the
  // tables holding them as they are now) can move of the bound panels'
  // access. The counts of claimed lines, taken before the tables changed,
  // follow the change.
  AccessChange accessChangeLocked(const Undo& before);
  // The lines some role claims, kept until the roles change otherwise than
  // through accessChangeLocked (rolesChangedLocked).
  const PartyLineClaims& claimedLinesLocked() const;
  void rolesChangedLocked() { claimedLines_.reset(); }
  // Warns of users of the tables just read that hold role ids no role has.
  void reportRolesOfUsersLocked() const;
  // The role a panel of the user works under when it asks for roleId: the
  // forced role, else the one asked, while the user holds it (its own or
  // granted by a directory) and the role exists; none otherwise.
  const RoleRecord* panelRoleLocked(std::string_view user, std::uint32_t roleId) const;
  // The role of that id among the grants' roles, when the role exists; none
  // for 0, for an id the user does not hold and for one no role has (an id
  // a directory's groups grant, or an older users file kept).
  const RoleRecord* heldRoleLocked(const UserGrants& grants, std::uint32_t roleId) const;
  // The allowance of one binding over the lines no role claims.
  Allowance allowanceLocked(std::string_view user, std::uint32_t roleId, const std::vector<std::uint32_t>& publicLines,
                            const PanelPartyLines& panelLines) const;
  // The users and roles whose mesh record differs from the local one (or
  // that only one side holds), as they are here now.
  Undo meshDifferenceLocked(const audio_worker::MeshWebUsers& users);
  // The same among the records named only.
  Undo meshDifferenceLocked(const audio_worker::MeshWebUsers& users, const std::set<std::string>& userIds,
                            const std::set<std::uint32_t>& roleIds);
  bool userDiffersLocked(const audio_worker::WebUser* mesh, const std::string& id, std::string& bytes);
  bool roleDiffersLocked(const audio_worker::WebRole* mesh, std::uint32_t id, std::string& bytes);
  // The users and roles of a mesh state that hold a change made here while
  // the mesh node did not run are left out of `differing` (this core's
  // record stands) and gathered as the entries that offer them to the mesh;
  // those the state holds as they are here, those another core changed
  // meanwhile (its change stands) and those offered kUnsharedOffers times
  // in vain are no longer unshared (usersMutex_ held).
  // The SHA-256 of a record's mesh form in hex; empty for none.
  static std::string FormDigest(const google::protobuf::Message* form);
  struct UnsharedOffer {
    std::vector<audio_worker::MeshEntry> entries;
    std::vector<std::string> users;
    std::vector<std::uint32_t> roles;
  };
  UnsharedOffer unsharedOffersLocked(const audio_worker::MeshWebUsers& users, Undo& differing);
  // Counts an offer the mesh's log took.
  void unsharedOfferedLocked(const UnsharedOffer& offer);
  // Writes the unshared ids alone, when only they changed.
  void saveUnsharedLocked();
  // Offers of one unshared record the log took before the mesh's copy of it stands.
  static constexpr int kUnsharedOffers = 3;
  // Between two offers of the unshared records.
  static constexpr std::chrono::seconds kUnsharedRetry{5};
  // A record changed here: the next mesh state compares it too.
  void recheckLocked(const std::string& userId) { meshRecheckUsers_.insert(userId); }
  void recheckLocked(std::uint32_t roleId) { meshRecheckRoles_.insert(roleId); }
  // Puts one journal record into the tables; empty when it was read whole,
  // else why not (nothing of it is then put).
  static std::string applyJournalRecord(std::string_view record, Tables& tables,
                                        std::vector<std::string>* leftOut = nullptr);
  // Names the stored settings the read left out, keeps the files they were
  // read from as found beside them, and raises kLeftOutCondition (main mutex held).
  void reportLeftOutLocked(const std::vector<std::string>& leftOut, const std::string& snapshot, bool fromSnapshot,
                           bool fromJournal);
  // The snapshot written anew when the journal holds anything or the tables
  // are owed to it (main mutex held).
  void compactLocked();
  void compactLoop();
  // After a quiet spell of this length the journal is folded into the snapshot.
  static constexpr std::chrono::milliseconds kCompactQuiet{1000};
  // A journal of this many bytes, or of the snapshot's size when that is
  // larger, is folded at once: a start never replays much more than one snapshot.
  static constexpr std::uint64_t kCompactJournalBytes = 1 << 20;
  // A directory account's sign-in; the main mutex is held through lock.
  AuthResult directoryLogin(std::string_view userId, std::string_view password, std::string_view address,
                            std::unique_lock<std::mutex>& lock);
  // Sign-in and password setup relayed to the administration application;
  // failures count under throttleKey, as the caller's local ones do.
  AuthResult managedLoginLocked(const std::string& key, const std::string& throttleKey, std::string_view password,
                                std::unique_lock<std::mutex>& lock, Renames& renames);
  AuthResult managedResetLocked(const std::string& key, const std::string& throttleKey, std::string_view resetCode,
                                std::string_view newPassword, std::unique_lock<std::mutex>& lock, Renames& renames);
  // The relay settings built from the controller record, the core id and the trusted key.
  orvex::panel_auth::Settings relaySettings() const;
  // The per-item answer of the user and role calls.
  template <typename Response>
  static void Answer(Response* response, bool ok, const std::string& error);

  const std::string usersFile_;
  const orvex::EngineConfigs configs_;
  const Clock clock_;
  WebUserSessions sessions_;

  mutable std::mutex usersMutex_;
  Tables tables_;
  // The lines the roles of tables_ claim; none until asked after a change of the roles.
  mutable std::optional<PartyLineClaims> claimedLines_;
  // The administration application owns the users.
  std::atomic<bool> managedByAdmin_{false};
  SignInThrottle throttle_;
  // Attempts admitted and not yet ended, by throttle key; apart from the
  // throttle entries, which a sign-in's success forgets and renames move.
  std::unordered_map<std::string, std::int32_t> authInFlight_;
  std::condition_variable authAttemptEnded_;
  // Raises the panel's condition on a burst of failed sign-ins.
  SignInFailureWatch failureWatch_;
  audio_worker::DirectoryConfig directory_;
  // The settings file refused at start: the title and detail of its alarm
  // without the note that sign-in stays off, shown once settings are saved
  // again (the alarm itself stays while the refused file is kept aside).
  std::optional<std::pair<std::string, std::string>> directoryRefusedAlarm_;
  // The directory settings file could not be read at start: sign-in stays
  // off, and the alarm says so until settings are set again.
  bool directoryUnreadable_ = false;
  orvex::directory::ClientPtr directoryClient_;
  orvex::entra::TokenClientPtr entraClient_;
  std::shared_ptr<orvex::panel_auth::Client> panelAuth_;
  PanelAuthSettingsSource panelAuthSettings_;
  std::unordered_map<std::string, DirectoryGrant> directoryGrants_;
  std::unordered_map<std::string, EntraPending> pendingEntra_;
  // By user uuid: credentials adopted here and not yet proposed, and the
  // change times of those the mesh already holds.
  std::unordered_map<std::string, Credential> pendingCredentials_;
  std::unordered_map<std::string, Credential> meshCredentials_;
  std::unordered_map<std::string, MonitorToken> monitorTokens_;
  // The users file as found when it could not be read whole; kept beside it
  // before the first save over it.
  // Raised when the users file read at start could not be read whole.
  static constexpr const char* kUsersFileCondition = "web_users/users_file";
  static constexpr const char* kDirectoryFileCondition = "web_users/directory_file";
  // Raised when the session removals kept for the mesh could not be read at start.
  static constexpr const char* kRemovalsFileCondition = "web_users/session_removals_file";
  std::optional<std::string> unreadFile_;
  // Why the users file could not be read at start (empty when it could): it
  // is then left as it is, and nothing is written over it in this run.
  std::string unreadableFile_;
  // Each record's part of the users file as last written, by id (usersMutex_).
  std::unordered_map<std::string, std::string> userTexts_;
  std::unordered_map<std::uint32_t, std::string> roleTexts_;
  std::size_t writtenBytes_ = 0;
  // The deterministic bytes of each record's mesh form, as the mesh's copy is
  // compared with them; dropped with the record's text when it changes.
  std::unordered_map<std::string, std::string> userForms_;
  std::unordered_map<std::uint32_t, std::string> roleForms_;
  // What changed here since the last mesh state's comparison: those records,
  // or any (until one comparison of every record).
  std::set<std::string> meshRecheckUsers_;
  std::set<std::uint32_t> meshRecheckRoles_;
  bool meshRecheckAll_ = true;
  // The unshared ids changed since the users file last held them.
  bool unsharedDirty_ = false;
  // The offers made of each unshared record, and when the last was made.
  std::map<std::string, int> unsharedUserOffers_;
  std::map<std::uint32_t, int> unsharedRoleOffers_;
  std::optional<std::chrono::steady_clock::time_point> unsharedOfferedAt_;
  // The snapshot and its journal (usersMutex_).
  JournaledFile store_;
  // Raised while a write of the users file or its journal fails.
  static constexpr const char* kSaveFailedCondition = "web_users/save_failed";
  Unsaved unsaved_ = Unsaved::kNone;
  std::string unsavedError_;
  // The tables hold what neither the snapshot nor the journal holds (kept in
  // memory after a failed saveToFile): the next save writes the whole tables.
  bool snapshotOwed_ = false;
  // Raised when the journal read at start held damage.
  static constexpr const char* kUsersJournalCondition = "web_users/users_journal";
  // Raised when the users file or its journal read at start held settings a
  // change could not set, which were left out.
  static constexpr const char* kLeftOutCondition = "web_users/left_out_settings";

  // The background compaction: woken by each appended record; never holds
  // compactMutex_ while it takes usersMutex_ (appenders take them the other way).
  std::mutex compactMutex_;
  std::condition_variable compactWake_;
  bool compactStop_ = false;
  bool compactPending_ = false;
  bool compactNow_ = false;
  std::chrono::steady_clock::time_point lastAppend_{};
  std::thread compactThread_;

  // Never held with the main mutex; taken before hooksMutex_.
  mutable std::mutex routingMutex_;
  audio_worker::ClientRouting clientRouting_;

  // Session removals handed to the mesh and not yet in its state: session
  // keys and (logical core, user) pairs, each with the Unix seconds of the
  // removal. Guarded by hooksMutex_.
  struct PendingRemovals {
    std::map<std::string, std::uint64_t> sessions;
    std::map<std::pair<std::int32_t, std::string>, std::uint64_t> users;
    // The last proposal of any of them (steady clock).
    std::chrono::steady_clock::time_point lastProposal{};
    bool empty() const { return sessions.empty() && users.empty(); }
  };
  // At most this many removals wait; the oldest go first.
  static constexpr std::size_t kPendingRemovalLimit = 4096;
  // Between two proposals of the pending removals.
  static constexpr std::chrono::seconds kRemovalRetry{2};
  // Drops the removals the state holds (hooksMutex_ held).
  void dropHeldRemovalsLocked(const audio_worker::MeshState& state);
  // One proposal per removal time and core of the pending users, one for all sessions.
  std::vector<audio_worker::MeshEntry> removalEntriesLocked(std::uint64_t now) const;
  // The pending removals are kept beside the users file ("panel_session_removals.json"):
  // a core restarted before the mesh took them would otherwise import the
  // ended sessions again and never offer their removal.
  std::string removalsFilePath() const;
  // Writes the file (hooksMutex_ held); removes it when nothing waits.
  void saveRemovalsLocked() const;
  // Reads the file at start; a damaged or refused one is logged and left out.
  void loadRemovals();

  mutable std::mutex hooksMutex_;
  // Guards configurationChanged_ alone; taken under usersMutex_, never
  // around a call.
  std::mutex configurationMutex_;
  std::function<void()> configurationChanged_;
  mutable std::mutex audioMutex_;
  WebAudioHooks audio_;
  std::condition_variable appliedChanged_;
  MeshHooks hooks_;
  // The log index of the last mesh state imported.
  std::uint64_t appliedIndex_ = 0;
  // A mesh state holding the mesh's users (initialized) was applied.
  std::atomic<bool> meshDirectorySeen_{false};
  PendingRemovals pendingRemovals_;
  // The removals file could not be read at start: it is left as it is for
  // the run, the removals of the run kept in memory only.
  bool removalsUnreadable_ = false;

  mutable std::mutex httpMutex_;
  std::unique_ptr<orvex::http::Server> httpServer_;
  std::thread httpThread_;
  std::unique_ptr<orvex::http::Server> redirectServer_;
  std::thread redirectThread_;
  // While set no websocket is handed on and open ones close.
  std::atomic<bool> httpStopping_{false};
  WebPanelHttpStatus panelHttpStatus_;
  // The pair the HTTPS server serves now and where it came from, shared with
  // its certificate reloader (which runs under the certificate store's lock,
  // so it never takes httpMutex_): the status reports the reloaded pair.
  struct ServedCertificate;
  std::shared_ptr<ServedCertificate> servedCertificate_;

  std::mutex sweepMutex_;
  std::condition_variable sweepWake_;
  bool sweepStop_ = false;
  // Removals wait for the mesh: the sweep thread offers them again.
  bool sweepRetry_ = false;
  // A session that may end before the sweep thread's next wake joined the
  // table: it works out that wake again.
  bool sweepReschedule_ = false;
  std::thread sweepThread_;
};
