// The browser panel's web server: HTTPS with the certificate found for it
// (replaced live when its files change), plain HTTP on the same port answered
// with a redirect, the optional redirect server, and the page that explains a
// missing certificate when there is none.

#include <openssl/err.h>
#include <openssl/pem.h>

#include <chrono>
#include <memory>

#include "web_users/WebPanelCertificate.h"
#include "web_users/WebUserService.h"
#include "auth/CertificateStore.h"
#include "common/NetworkPolicy.h"
#include "config/AddressErrors.h"
#include "config/WebPanelConfig.h"
#include "http/HttpServer.h"
#include "http/HttpsRedirect.h"
#include "logging/Log.h"

// The texts of the certificate in use, their file and their source ("web_panel",
// "core" or "environment"); the mutex is taken with no other lock taken after it.
struct WebUserService::ServedCertificate {
  std::mutex mutex;
  std::string certificate;
  std::string key;
  std::string file;
  std::string source;
};

namespace {

constexpr const char* kListenerName = "web";

bool HoldsPemCertificate(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return false;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = certificate != nullptr;
  X509_free(certificate);
  BIO_free(bio);
  ERR_clear_error();
  return ok;
}

std::string HtmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TlsMissingPage(const std::string& reason) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>TLS not configured</title><style>"
         "body{font-family:system-ui,sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem;line-height:1.5;"
         "color:#1b1b1f;background:#fff}@media (prefers-color-scheme:dark){body{color:#e6e6ea;background:#18181b}}"
         "code{font-size:.95em}</style></head><body><h1>TLS not configured</h1><p>This Orvex Core's browser panel "
         "needs a TLS certificate. Browsers allow the microphone and WebRTC audio only on secure (HTTPS) pages, so "
         "the panel is served only over HTTPS.</p><p><strong>Why:</strong> " +
         HtmlEscaped(reason) +
         "</p><p><strong>To fix it,</strong> install a certificate from Orvex Admin, or set "
         "<code>certificate_file</code> and <code>private_key_file</code> in the <code>[certificates]</code> "
         "section of <code>web_panel.ini</code> (this panel only) or <code>audio_mixing_engine.ini</code> (the whole "
         "core), then restart the core and open this address with <code>https://</code>.</p></body></html>";
}

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LogConnectionError(const std::string& text, const orvex::http::Request* request) {
  if (request)
    LOG(WARNING) << "[WebUserService] HTTP connection error: " << text << " (" << request->method << ' '
                 << request->path << " from " << request->remoteAddress << ")";
  else
    LOG(WARNING) << "[WebUserService] HTTP connection error: " << text;
}

}  // namespace

WebPanelHttpStatus WebUserService::httpStatus() const {
  std::lock_guard hold(httpMutex_);
  WebPanelHttpStatus status = panelHttpStatus_;
  // A reload can bring the pair of another source (the panel's own cleared,
  // the core's taken up): the status names the pair that is served.
  if (status.tls && servedCertificate_) {
    std::lock_guard served(servedCertificate_->mutex);
    status.certificateSource = servedCertificate_->source;
    status.certificateFile = servedCertificate_->file;
  }
  return status;
}

std::size_t WebUserService::userCount() const {
  std::lock_guard hold(usersMutex_);
  return tables_.users.size();
}

std::size_t WebUserService::roleCount() const {
  std::lock_guard hold(usersMutex_);
  return tables_.roles.size();
}

void WebUserService::stopHttpServer() {
  std::lock_guard hold(httpMutex_);
  stopHttpServerLocked();
}

void WebUserService::stopHttpServerLocked() {
  if (!httpServer_ && !httpThread_.joinable()) return;
  orvex::CertificateStore::Instance().UnregisterListener(kListenerName);
  httpStopping_ = true;
  if (const WebAudioHooks audio = audioService(); audio.closeAllBrowserConnections) audio.closeAllBrowserConnections();
  if (redirectServer_) {
    redirectServer_->stop();
    if (redirectThread_.joinable()) redirectThread_.join();
    redirectServer_.reset();
  }
  if (httpServer_) httpServer_->stop();
  if (httpThread_.joinable()) httpThread_.join();
  httpServer_.reset();
  panelHttpStatus_.running = false;
  panelHttpStatus_.startedAtSeconds = 0;
  LOG(INFO) << "[WebUserService] Browser panel stopped";
}

bool WebUserService::startHttpServer() {
  std::lock_guard hold(httpMutex_);
  // A start can meet a process out of descriptors or memory (the server's
  // event loop, its sockets): that is a port not served, never an exception
  // out of the RPC thread or the panel's retry thread.
  try {
    return startHttpServerLocked();
  } catch (const std::exception& error) {
    stopHttpServerLocked();
    panelHttpStatus_.tls = false;
    panelHttpStatus_.error = std::string("could not start the panel's server: ") + error.what();
    return false;
  }
}

bool WebUserService::startHttpServerLocked() {
  stopHttpServerLocked();
  const orvex::WebPanelConfigData settings = configs_.webPanel.read()->data;

  // A zone's interface that was not there when web_panel.ini was read is
  // looked up again at each start of the panel's server.
  const auto bind = settings.bind_address.withZoneLookedUp();
  std::string host = bind ? bind->toString() : settings.bind_address.toString();
  // The family of the start, as every listener's: a later change of the
  // network settings waits for a restart, also when the panel restarts first.
  if (settings.bind_address.isUnspecified())
    host = orvex::NetworkPolicy::Instance().ipv6_at_start() ? "::" : "0.0.0.0";
  panelHttpStatus_ = WebPanelHttpStatus{};
  panelHttpStatus_.bindAddress = host;
  panelHttpStatus_.webPort = settings.web_port;
  panelHttpStatus_.webrtcUdpPort = settings.webrtc_udp_port;
  // Not listened on while its interface is not there: the address the
  // operator chose, and not every interface in its place.
  if (!bind) {
    panelHttpStatus_.error = "bind_address '" + settings.bind_address.toSettingText() + "' " +
                             std::string(orvex::describeIpAddrErr(bind.error()));
    return false;
  }

  // Judged here as well as when a client sends it: an IPv6 address that
  // web_panel.ini names would be listened on though IPv6 is off, the family
  // every other listener keeps to from the start.
  if (settings.bind_address.isV6() && !settings.bind_address.isUnspecified() &&
      !orvex::NetworkPolicy::Instance().ipv6_at_start()) {
    panelHttpStatus_.error = "bind_address '" + settings.bind_address.toSettingText() +
                             "' is an IPv6 address, and IPv6 is " +
                             (orvex::NetworkPolicy::Instance().ipv6_enabled()
                                  ? std::string("on only from the next start of Orvex Core")
                                  : std::string("disabled; enable it in Orvex Admin under Settings > Server"));
    return false;
  }

  orvex::http::ServerOptions options;
  options.maxConnectionsPerAddress = settings.max_connections_per_address;
  options.maxConnections = settings.max_connections;
  options.readTimeout = settings.request_head_timeout_ms;

  std::string reason;
  servedCertificate_.reset();
  const auto certificate = FindPanelCertificate(configs_, reason);
  std::function<std::string()> reloader;
  if (certificate) {
    auto server = std::make_unique<orvex::http::Server>(certificate->certificateFile, certificate->keyFile, options);
    if (server->valid()) {
      const std::uint16_t webPort = settings.web_port;
      server->setPlainResponder(
          [webPort](std::string_view head) { return orvex::SamePortHttpsRedirectResponse(head, webPort); });
      auto pem = std::make_shared<ServedCertificate>();
      pem->certificate = orvex::CertificateStore::ReadFile(certificate->certificateFile);
      pem->key = orvex::CertificateStore::ReadFile(certificate->keyFile);
      pem->file = certificate->certificateFile;
      pem->source = certificate->source;
      servedCertificate_ = pem;
      // The store removes the reloader before the server goes. With no
      // certificate left to serve (the panel's own cleared on a core that has
      // none), the answer is why: the server goes on with the pair it holds
      // until it starts again without TLS.
      reloader = [pem, target = server.get(), configs = configs_]() -> std::string {
        std::string why;
        const auto found = FindPanelCertificate(configs, why);
        if (!found) return why;
        const std::string certificateText = orvex::CertificateStore::ReadFile(found->certificateFile);
        const std::string keyText = orvex::CertificateStore::ReadFile(found->keyFile);
        std::lock_guard hold(pem->mutex);
        if (!certificateText.empty() && certificateText == pem->certificate && keyText == pem->key) {
          pem->file = found->certificateFile;
          pem->source = found->source;
          return {};
        }
        if (!HoldsPemCertificate(certificateText) || keyText.empty()) return "could not read the new certificate or key";
        if (!target->updateCertificatesPem(certificateText, keyText)) return "the new certificate or key was rejected";
        pem->certificate = certificateText;
        pem->key = keyText;
        pem->file = found->certificateFile;
        pem->source = found->source;
        LOG(INFO) << "[WebUserService] Browser panel: now serving the certificate in " << found->certificateFile;
        return {};
      };
      httpServer_ = std::move(server);
      panelHttpStatus_.tls = true;
      panelHttpStatus_.certificateSource = certificate->source;
      panelHttpStatus_.certificateFile = certificate->certificateFile;
      registerHttpRoutes();
    } else {
      reason = "The certificate " + certificate->certificateFile + " or its key " + certificate->keyFile +
               " could not be loaded.";
    }
  }
  if (!httpServer_) {
    httpServer_ = std::make_unique<orvex::http::Server>(options);
    panelHttpStatus_.error = reason;
    registerTlsMissingRoutes(reason);
  }
  httpServer_->setErrorLogger(LogConnectionError);
  // The server refuses such a body before the routes: the routes' own answer.
  httpServer_->setNestedBodyAnswer([](const orvex::http::Request&, orvex::http::Response& response) {
    response.status = 400;
    response.setContent(R"({"error":"Malformed request body","status":"error"})", "application/json");
  });
  httpStopping_ = false;

  // A port that cannot be had: the panel serves nothing, and the caller says
  // why and tries again.
  const auto notServed = [this](std::string error) {
    panelHttpStatus_.tls = false;
    panelHttpStatus_.certificateSource.clear();
    panelHttpStatus_.certificateFile.clear();
    panelHttpStatus_.error = std::move(error);
    servedCertificate_.reset();
    httpServer_.reset();
    return false;
  };
  if (!httpServer_->bind(host, settings.web_port))
    return notServed("could not listen on " + host + ":" + std::to_string(settings.web_port) + " (is it in use?)");
  // The panel's media port is opened with its page's: a panel said to serve
  // WebRTC on a port holds it from then on, rather than finding it taken at a
  // browser's first call. Without TLS the panel serves no media.
  if (const WebAudioHooks audio = audioService(); panelHttpStatus_.tls && audio.openMediaPort) {
    if (const std::string error = audio.openMediaPort(settings.webrtc_udp_port); !error.empty())
      return notServed("could not open " + error);
  }
  // Only once the port is bound: a panel that cannot listen never said it
  // serves, nor (tried again every few seconds) what its page would explain.
  if (panelHttpStatus_.tls) {
    LOG(INFO) << "[WebUserService] Browser panel: https://<this core>:" << settings.web_port << " (certificate "
              << panelHttpStatus_.certificateFile << ")";
  } else {
    LOG(ERROR) << "[WebUserService] Browser panel unavailable: TLS is not configured. " << panelHttpStatus_.error
               << " Port " << settings.web_port << " serves a page explaining this over plain HTTP.";
    LOG(WARNING) << "[WebUserService] To serve the panel over HTTPS now: SystemService/GenerateWebPanelCertificates, "
                    "InstallWebPanelCertificates, or SetWebPanelSettings naming certificate_file and "
                    "private_key_file (also to take files that are readable now at the paths already set); a pair "
                    "written into web_panel.ini by hand is read at the next start.";
  }
  orvex::CertificateStore::Instance().RegisterListener(kListenerName, panelHttpStatus_.tls, std::move(reloader));
  httpThread_ = std::thread([server = httpServer_.get()] { server->run(); });
  panelHttpStatus_.running = true;
  panelHttpStatus_.startedAtSeconds = UnixSeconds();

  if (settings.http_redirect_port) {
    if (!panelHttpStatus_.tls)
      panelHttpStatus_.httpRedirectError = "the panel has no TLS, so there is no HTTPS to redirect to";
    else
      startRedirectServerLocked(host, *settings.http_redirect_port, settings.web_port, options);
  }
  return true;
}

void WebUserService::registerTlsMissingRoutes(const std::string& reason) {
  httpServer_->setPreRouting([page = TlsMissingPage(reason)](const orvex::http::Request&, orvex::http::Response& response) {
    response.status = 503;
    response.setHeader("Cache-Control", "no-store");
    response.setContent(page, "text/html; charset=utf-8");
    return true;
  });
}

void WebUserService::startRedirectServerLocked(const std::string& host, std::uint16_t redirectPort,
                                               std::uint16_t httpsPort,
                                               const orvex::http::ServerOptions& options) {
  auto server = std::make_unique<orvex::http::Server>(options);
  orvex::ServeHttpsRedirect(*server, httpsPort);
  if (!server->bind(host, redirectPort)) {
    panelHttpStatus_.httpRedirectError =
        "could not listen on " + host + ":" + std::to_string(redirectPort) + " (is it in use?)";
    LOG(ERROR) << "[WebUserService] HTTP redirect: " << panelHttpStatus_.httpRedirectError;
    return;
  }
  redirectServer_ = std::move(server);
  redirectThread_ = std::thread([server = redirectServer_.get()] { server->run(); });
  panelHttpStatus_.httpRedirectPort = redirectPort;
  LOG(INFO) << "[WebUserService] Browser panel: http://<this core>:" << redirectPort << " redirects to https on port "
            << httpsPort;
}
