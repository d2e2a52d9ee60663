// Microsoft sign-in in WebUserService: the pending sign-ins between the start
// and the callback (kept in memory, bound to the browser by a cookie, used
// once, at most 600 s old, each client address its share of them), the
// redemption of the code with the main mutex released, and the verified
// identity turned into a directory grant.

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <openssl/crypto.h>

#include "web_users/WebUserService.h"
#include "logging/Log.h"

namespace {

namespace entra = orvex::entra;

// Length of the state, the nonce and the browser key, which are drawn separately.
constexpr std::size_t kRandomBytes = 32;

bool SameKey(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time doesn't depend on where the keys differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool WebUserService::entraSignInEnabled() const {
  std::lock_guard hold(usersMutex_);
  return !entra::Tenants(directory_).empty();
}

std::vector<std::pair<std::string, std::string>> WebUserService::entraTenantChoices() const {
  std::lock_guard hold(usersMutex_);
  std::vector<std::pair<std::string, std::string>> choices;
  // The pairs are copies, id first and name second, so the caller can use them after the mutex is
  // released.
  for (const entra::Tenant& tenant : entra::Tenants(directory_)) choices.emplace_back(tenant.id, tenant.name);
  return choices;
}

std::size_t WebUserService::pendingEntraCount() const {
  std::lock_guard hold(usersMutex_);
  // Entries past their age still count here until the next successful start sweeps them out.
  return pendingEntra_.size();
}

std::optional<WebUserService::EntraStart> WebUserService::beginEntraSignIn(std::string_view host, bool remember,
                                                                           std::string* error,
                                                                           std::string_view tenantId,
                                                                           std::string_view address) {
  std::lock_guard hold(usersMutex_);
  const auto tenant = entra::FindTenant(entra::Tenants(directory_), tenantId);
  if (!tenant) {
    *error = "off";
    return std::nullopt;
  }
  const std::string redirectUri = entra::RedirectUri(host);
  const auto state = entra::RandomToken(kRandomBytes);
  const auto nonce = entra::RandomToken(kRandomBytes);
  const auto browserKey = entra::RandomToken(kRandomBytes);
  const auto pkce = entra::MakePkce();
  // This is checked before the pending table is touched, so a failed start leaves no entry behind
  // and pushes nobody else's out.
  if (redirectUri.empty() || !state || !nonce || !browserKey || !pkce) {
    *error = "failed";
    return std::nullopt;
  }
  const auto now = steadyNow();
  // The sweep comes before room is made, so that dead entries don't use up an address's share. An
  // entry started at second 1000 stays at 1600 and goes at 1601.
  std::erase_if(pendingEntra_, [&](const auto& entry) { return now - entry.second.startedAt > ENTRA_PENDING_SECONDS; });
  makeEntraRoomLocked(address);
  pendingEntra_.insert_or_assign(*state, EntraPending{*nonce, pkce->verifier, redirectUri, *browserKey, now, remember,
                                                      tenant->id, std::string(address)});
  // The URL carries just the PKCE challenge; the verifier stays in the pending entry until the
  // code is redeemed.
  return EntraStart{entra::AuthorizeUrl(tenant->config, redirectUri, *state, *nonce, pkce->challenge), *state,
                    *browserKey};
}

// Call with usersMutex_ held and before the insert. It removes at most one entry, which is enough
// for the one about to be added.
void WebUserService::makeEntraRoomLocked(std::string_view address) {
  // One client address holds at most its share, so that one that starts
  // sign-ins without end only ever pushes out its own; when all the places
  // are taken, the address holding the most gives one up.
  std::unordered_map<std::string_view, std::size_t> held;
  for (const auto& entry : pendingEntra_) ++held[entry.second.address];
  std::string_view giver;
  // The lookup adds a zero count for a new address, so held is never empty when the maximum is
  // taken below. The share is tested first: an address at its share gives up its own oldest entry
  // even when the table is full.
  if (held[address] >= ENTRA_PENDING_PER_ADDRESS) {
    giver = address;
  } else if (pendingEntra_.size() >= ENTRA_PENDING_LIMIT) {
    // With the table full, if A holds 5 and B holds 2, a start from C costs A its oldest entry. On
    // a tie, whichever address the hash map yields first gives way.
    const auto most = std::ranges::max_element(held, {}, [](const auto& entry) { return entry.second; });
    giver = most->first;
  } else {
    return;
  }
  auto oldest = pendingEntra_.end();
  for (auto entry = pendingEntra_.begin(); entry != pendingEntra_.end(); ++entry) {
    if (entry->second.address != giver) continue;
    if (oldest == pendingEntra_.end() || entry->second.startedAt < oldest->second.startedAt) oldest = entry;
  }
  // Erasing comes last because giver may be a view into the address of the very entry that goes.
  if (oldest != pendingEntra_.end()) pendingEntra_.erase(oldest);
}

AuthResult WebUserService::finishEntraSignIn(std::string_view state, std::string_view code,
                                             std::string_view browserKey, bool* remember) {
  AuthResult result;
  // The early returns below that set no code of their own report this one.
  result.errorCode = "failed";
  std::unique_lock lock(usersMutex_);
  const auto found = pendingEntra_.find(std::string(state));
  if (found == pendingEntra_.end()) {
    result.errorCode = "expired";
    return result;
  }
  // A state is used once, whatever happens next.
  const EntraPending pending = std::move(found->second);
  // The entry goes before the age and browser checks, so a callback with the wrong key uses up the
  // state too. The moved-out pending stays valid after the erase and while the mutex is released.
  pendingEntra_.erase(found);
  *remember = pending.remember;
  // The age is checked again because the sweep runs when a sign-in starts; an old entry can still
  // be here if none has started since.
  if (steadyNow() - pending.startedAt > ENTRA_PENDING_SECONDS) {
    result.errorCode = "expired";
    return result;
  }
  if (!SameKey(browserKey, pending.browserKey)) {
    LOG(ERROR) << "[WebUserService] Microsoft sign-in came back to a different browser than it started in";
    return result;
  }
  const auto tenant = entra::FindTenant(entra::Tenants(directory_), pending.tenantId);
  // The id is compared as well, so that a lookup yielding another tenant can't stand in for the
  // one the sign-in began with.
  if (!tenant || tenant->id != pending.tenantId) {
    result.errorCode = "off";
    return result;
  }
  // Taken under the lock, so that the redemption doesn't read the entraClient_ member while the
  // mutex is free.
  const entra::TokenClientPtr client = entraClient_;
  if (code.empty() || !client) return result;
  lock.unlock();
  const entra::Identity identity = entra::Redeem(*client, tenant->config, code, pending.redirectUri,
                                                 pending.codeVerifier, pending.nonce, nowEpochSeconds());
  lock.lock();
  if (!identity.ok) {
    LOG(ERROR) << "[WebUserService] Microsoft sign-in failed: " << identity.error;
    return result;
  }
  // The settings may have been replaced while the code was redeemed without
  // the lock: a tenant turned off meanwhile signs nobody in, and one whose
  // settings changed (its role mapping, its ids) grants nothing by the old ones.
  const auto current = entra::FindTenant(entra::Tenants(directory_), pending.tenantId);
  if (!current || current->id != pending.tenantId) {
    result.errorCode = "off";
    return result;
  }
  if (current->config.SerializeAsString() != tenant->config.SerializeAsString()) {
    LOG(ERROR) << "[WebUserService] Microsoft sign-in for tenant '" << pending.tenantId
               << "' ended after its settings changed; it has to be started again";
    return result;
  }
  // The lock has been held since the settings were compared, so they can't change before the grant
  // is stored.
  result = entraLoginLocked(identity, tenant->config, tenant->id);
  // Released before the audio hook runs, since a hook that came back for usersMutex_ would block
  // on this thread's own lock.
  lock.unlock();
  if (result.ok)
    if (const WebAudioHooks audio = audioService(); audio.reapplyBoundPeerAccess) audio.reapplyBoundPeerAccess();
  return result;
}

// Call with usersMutex_ held. The grant is written after both refusals, so a refused account
// leaves any earlier grant as it was.
AuthResult WebUserService::entraLoginLocked(const entra::Identity& identity,
                                            const audio_worker::EntraConfig& tenantConfig,
                                            const std::string& tenantId) {
  AuthResult result;
  result.errorCode = "failed";
  const std::string name = orvex::directory::Lower(identity.username);
  const UserRecord* user = findDirectoryNameLocked(name);
  // A matching name alone must not let a Microsoft account into an existing panel user's account.
  if (user != nullptr && !user->entra) {
    LOG(ERROR) << "[WebUserService] Microsoft account '" << name
               << "' has the name of a panel user who doesn't sign in with Microsoft";
    result.errorCode = "no_access";
    return result;
  }
  std::vector<std::uint32_t> roles = entra::RolesFor(tenantConfig, identity.groups);
  // An empty role list stops just a newcomer. A user already known as a Microsoft one gets
  // through, with a grant that holds no roles from the mapping.
  if (user == nullptr && roles.empty()) {
    LOG(ERROR) << "[WebUserService] Microsoft account '" << name
               << "' isn't in a group or app role that may use the panels"
               << (identity.groups_overage
                       ? " (it's in too many groups for the token to list them; map app roles instead)"
                       : "");
    result.errorCode = "no_access";
    return result;
  }
  const std::string userId = user != nullptr ? user->userId : name;
  // Replaces the grant from an earlier login, so groups and mapped roles lost since then go with
  // it. The roles vector is moved from and must not be read afterwards.
  directoryGrants_.insert_or_assign(userId, DirectoryGrant{identity.groups, std::move(roles), true, tenantId});
  // A user without a stored record gets no last login time, and no record is created for one here.
  if (const auto stored = tables_.users.find(userId); stored != tables_.users.end())
    stored->second.lastLogin = nowEpochSeconds();
  result.ok = true;
  result.errorCode.clear();
  result.sessionUserId = userId;
  result.sessionSeconds = entra::SessionSeconds(tenantConfig);
  LOG(INFO) << "[WebUserService] Microsoft account '" << userId << "' logged in";
  return result;
}
