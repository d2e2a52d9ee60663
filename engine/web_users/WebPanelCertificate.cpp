/*
 * Works down the certificate sources in order and stops at the first one configured, returning its
 * files with the name of the source, or nothing with the error text filled in. A configured pair
 * that can't be used ends the search, so the mistake is reported and not hidden by a later source
 * that happens to work.
 */
#include "web_users/WebPanelCertificate.h"

#include <cstdlib>

#include "auth/CertificateStore.h"
#include "config/EngineConfigs.h"
#include "config/SystemConfig.h"
#include "config/WebPanelConfig.h"

std::optional<PanelCertificate> FindPanelCertificate(const orvex::EngineConfigs& configs, std::string& error) {
  // A slot whose stored versions were all found damaged at start counts as one with no certificate.
  const auto& store = orvex::CertificateStore::Instance();
  // A copy, so that a refused slot can be dropped below without touching the stored record.
  std::optional<orvex::TlsIdentity> panelPair = configs.webPanel.read()->data.certificates;
  if (store.Refused(orvex::CertificateSlot::WebPanel)) panelPair.reset();
  if (panelPair) {
    if (orvex::isReadableFile(panelPair->certificate_file) && orvex::isReadableFile(panelPair->private_key_file))
      return PanelCertificate{panelPair->certificate_file.string(), panelPair->private_key_file.string(), "web_panel"};
    error =
        "The certificate_file and private_key_file set in the [certificates] section of web_panel.ini can't be used: "
        "both must be set and readable.";
    return std::nullopt;
  }
  {
    // The core's record is held for reading until this block ends, as corePair refers into it.
    const auto system = configs.system.read();
    if (const auto& corePair = system->data.certificates.tls; corePair && !store.Refused(orvex::CertificateSlot::Core)) {
      if (system->hasUsableTlsCertificates())
        return PanelCertificate{corePair->certificate_file.string(), corePair->private_key_file.string(), "core"};
      error =
          "The certificate_file and private_key_file set in the [certificates] section of audio_mixing_engine.ini "
          "can't be used: both must be set and readable.";
      return std::nullopt;
    }
  }
  const char* certificate = std::getenv("ORVEX_WEB_CERT_FILE");
  const char* key = std::getenv("ORVEX_WEB_KEY_FILE");
  // Both variables must be set and not empty; with one of them missing, the environment counts as
  // not configured.
  if (certificate && *certificate && key && *key) {
    if (orvex::isReadableFile(certificate) && orvex::isReadableFile(key))
      return PanelCertificate{certificate, key, "environment"};
    error = "The certificate in ORVEX_WEB_CERT_FILE and ORVEX_WEB_KEY_FILE can't be read.";
    return std::nullopt;
  }
  error =
      "No certificate is configured: certificate_file and private_key_file are not set in the [certificates] section "
      "of web_panel.ini or audio_mixing_engine.ini.";
  return std::nullopt;
}

