// The panel's certificate files replaced while it serves: the certificate
// store's watch (its period shortened) hands the new pair to the running
// server, and the next handshake shows it without a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "web_users/WebPanel.h"
#include "web_users/WebUserService.h"
#include "web_users/WebUserTestSupport.h"
#include "auth/CertificateStore.h"
#include "config/WebPanelConfig.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempFolder.h"

namespace web_panel_certificate_reload_test {

using namespace std::chrono_literals;
using orvex::testing::MakeSelfSignedCertificate;
using orvex::testing::ServedCommonName;

TEST(WebPanelCertificateReloadTest, ReplacedFilesShowInTheNextHandshake) {
  orvex::testing::CapturingLogSink log;
  orvex::testing::TempFolder folder;
  const auto served = MakeSelfSignedCertificate(folder.path().string(), "panel", "first.example");
  orvex::EngineConfigs configs = orvex::testing::TestConfigs();
  const int port = orvex::testing::FreePort();
  {
    auto panel_settings = configs.webPanel.write();
    panel_settings->data.web_port = static_cast<std::uint16_t>(port);
    panel_settings->data.certificates = orvex::TlsIdentity{served.certificate, served.key};
  }
  auto& store = orvex::CertificateStore::Instance();
  store.ResetForTesting();
  store.UseConfigs(configs);
  {
    auto users = std::make_shared<WebUserService>(folder.file("web_users.json"), configs);
    WebPanel panel(configs, users, true);
    panel.StartIfEnabled();
    ASSERT_TRUE(users->httpStatus().running);
    ASSERT_EQ(ServedCommonName(port), "first.example");

    store.WatchFilesEvery(50ms);
    // The new pair is written beside the old one and moved over it, as a
    // certificate renewal tool does.
    const auto renewed = MakeSelfSignedCertificate(folder.path().string(), "renewed", "second.example");
    std::filesystem::rename(renewed.key, served.key);
    std::filesystem::rename(renewed.certificate, served.certificate);
    std::string name;
    for (int i = 0; i < 100 && (name = ServedCommonName(port)) != "second.example"; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(name, "second.example");
    EXPECT_FALSE(log.matching("Browser panel: now serving the certificate in " + served.certificate).empty());

    // A broken pair keeps the certificate that serves.
    std::filesystem::resize_file(served.key, 10);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ServedCommonName(port), "second.example");
    EXPECT_TRUE(users->httpStatus().running);
  }
  store.ResetForTesting();
}

}  // namespace web_panel_certificate_reload_test
