// Panel encryption: the browser's ML-KEM-768 hello, the connection's keys and
// what its role's panel_encryption setting (off, optional, required) makes of
// them. A required role refuses a client that has not made the exchange by the
// time its audio track opens.
//
// Media protection (asked by the hello's "media") enables the connection's
// MediaCryptoState, which the audio track's AudioCryptoHandler reads on
// every packet. Its frame key costs 100,000 PBKDF2 iterations: evaluations
// run on websocket, HTTP and track-opening threads, never a packet thread.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "web_users/BrowserSocket.h"
#include "panel/crypto/PanelFrameCrypto.h"
#include "panel/WebAudioService.h"
#include "web_users/WebUserService.h"
#include "logging/Log.h"
#include "web_user.pb.h"

namespace {

using Json = nlohmann::json;

void sendCryptoError(const std::shared_ptr<BrowserSocket>& socket, const std::string& type,
                     const std::string& sentence) {
  if (socket) socket->send(Json{{"error", sentence}, {"status", "error"}, {"type", type}}.dump());
}

}  // namespace

std::string WebAudioService::requiredMessageFor(const std::string& clientKind) {
  if (clientKind == "browser")
    return "Your role requires a post-quantum (ML-KEM) protected connection, and this browser can't make one. Reload "
           "the page, or use a current version of Chrome, Edge, Firefox or Safari.";
  if (clientKind == "dedavovev")
    return "Your role requires a post-quantum (ML-KEM) protected connection, and this version of Orvex Talk can't make "
           "one. Update Orvex Talk from the App Store or Google Play, then sign in again.";
  return "Your role requires a post-quantum (ML-KEM) protected connection, and this app or browser can't make one. "
         "Update Orvex Talk, or use a current browser.";
}

void WebAudioService::handleCryptoMessage(std::uint32_t id, const std::string& type, const Json& message) {
  std::shared_ptr<BrowserSocket> socket;
  std::shared_ptr<std::mutex> decision;
  bool keyed = false;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    socket = found->second.socket;
    decision = found->second.encryptionDecision;
    keyed = found->second.cryptoKeys.has_value();
  }
  if (keyed) {
    sendCryptoError(socket, type, "The ML-KEM key exchange already happened on this connection");
    return;
  }
  const auto publicKey = message.find("publicKey");
  if (!message.is_object() || publicKey == message.end() || !publicKey->is_string()) {
    sendCryptoError(socket, type, "Web message 'orvex.mlkem_hello' expected string field 'publicKey'");
    return;
  }
  std::string ciphertext, error;
  const auto keys = orvex::panel_crypto::Respond(publicKey->get_ref<const std::string&>(), ciphertext, error);
  if (!keys) {
    sendCryptoError(socket, type, error);
    return;
  }
  const auto media = message.find("media");
  const bool mediaRequested = media != message.end() && media->is_boolean() && media->get<bool>();
  // From the moment the keys are stored an evaluation on another thread (the
  // sign-in, the audio track) would announce them: it waits until the browser
  // has the ciphertext, which it needs to read the announcement.
  std::unique_lock deciding(*decision);
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    // A second hello that raced this one lost: the first keys stand.
    if (found->second.cryptoKeys) {
      hold.unlock();
      sendCryptoError(socket, type, "The ML-KEM key exchange already happened on this connection");
      return;
    }
    found->second.cryptoKeys = keys;
    found->second.mediaCryptoRequested = mediaRequested;
    if (mediaRequested && found->second.mediaCrypto) found->second.mediaCrypto->Await();
  }
  if (keysStoredForTests_) keysStoredForTests_(id);
  if (socket)
    socket->send(
        Json{{"ciphertext", ciphertext}, {"keyId", keys->key_id}, {"status", "success"}, {"type", "orvex.mlkem_key"}}
            .dump());
  deciding.unlock();
  LOG(INFO) << "[Crypto] Peer " << id << " exchanged an ML-KEM-768 key";
  applyPanelEncryption(id, false);
}

bool WebAudioService::applyPanelEncryption(std::uint32_t id, bool decisionDue) {
  std::shared_ptr<BrowserSocket> socket;
  std::string user, clientKind;
  std::uint32_t roleId = 0;
  bool monitor = false, decided = false, announced = false, textOn = false, mediaRequested = false;
  std::optional<orvex::panel_crypto::PanelCryptoKeys> keys;
  std::shared_ptr<orvex::panel_crypto::MediaCryptoState> mediaCrypto;
  std::shared_ptr<std::mutex> decision;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    decision = found->second.encryptionDecision;
  }
  std::lock_guard deciding(*decision);
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    AudioConnection& connection = found->second;
    if (decisionDue) connection.encryptionDecisionDue = true;
    socket = connection.socket;
    user = connection.userName;
    roleId = connection.roleId;
    clientKind = connection.clientKind;
    monitor = connection.isMonitor;
    keys = connection.cryptoKeys;
    decided = connection.encryptionDecisionDue;
    announced = connection.encryptionAnnounced;
    textOn = connection.textCryptoOn;
    mediaRequested = connection.mediaCryptoRequested;
    mediaCrypto = connection.mediaCrypto;
  }
  if (monitor || user.empty()) return true;

  auto setting = audio_worker::PANEL_ENCRYPTION_OFF;
  if (webUsers_)
    if (const auto role = webUsers_->getPanelRole(user, roleId)) setting = role->panelEncryption;
  const bool on = setting != audio_worker::PANEL_ENCRYPTION_OFF;

  if (setting == audio_worker::PANEL_ENCRYPTION_REQUIRED && !keys) {
    if (!decided) return true;  // the hello may still come before the audio track opens
    LOG(WARNING) << "[Crypto] Refusing peer " << id << " ('" << user
                 << "'): its role requires ML-KEM and the client did not exchange a key";
    try {
      const std::string sentence = requiredMessageFor(clientKind);
      if (socket) {
        socket->send(Json{{"code", "mlkem_required"},
                          {"error", sentence},
                          {"reason", sentence},
                          {"status", "error"},
                          {"type", "orvex.connection_rejected"}}
                         .dump());
        socket->close();
      }
    } catch (const std::exception& error) {
      LOG(ERROR) << "[Crypto] Could not refuse peer " << id << ": " << error.what();
    }
    return false;
  }
  if (!keys || (announced && (!on || textOn))) return true;

  const bool mediaWanted = on && mediaRequested && mediaCrypto;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    found->second.encryptionAnnounced = true;
    found->second.textCryptoOn = on;
  }
  // The browser encrypts its media only when told it started: a frame key
  // that could not be derived is announced as media left plain, and the
  // media the engine held back for it flows again.
  const bool mediaStarted = mediaWanted && mediaCrypto->Enable(keys->media_key);
  if (mediaWanted && !mediaStarted)
    LOG(ERROR) << "[Crypto] Peer " << id << " ('" << user
               << "'): its media protection could not start (no frame key); its media stays plain";
  if (!mediaStarted && mediaCrypto) mediaCrypto->Decline();
  if (socket)
    socket->send(Json{{"enabled", on},
                      {"keyId", keys->key_id},
                      {"media", mediaStarted},
                      {"status", "success"},
                      {"type", "orvex.encryption"}}
                     .dump());
  LOG(INFO) << "[Crypto] Peer " << id << " ('" << user << "') " << (on ? "uses" : "doesn't need")
            << " ML-KEM protection" << (mediaStarted ? " for text, audio and video" : on ? " for text" : "");
  return true;
}
