// One local sign-in of the browser panel with a 100000-iteration PBKDF2 hash,
// beside its ceiling measured in the same run: one raw PBKDF2-HMAC-SHA256 of
// the same iterations. The derivation runs without the web-user service's
// main mutex, so other user, role and sign-in calls do not wait behind it;
// BM_UserListDuringSignIns measures a user listing during back-to-back
// sign-ins, BM_UserListDuringCachedSignIns the same on a core managed by the
// administration application while it cannot be reached (the sign-ins are
// checked against the cached password).

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "web_users/WebUserService.h"
#include "config/EngineConfigs.h"
#include "logging/Logging.h"

namespace {

constexpr char kPassword[] = "a panel password";

// A web-user service with the account "operator": local, or on a core
// managed by the administration application that cannot be reached (no relay
// is set up), whose sign-ins then use the cached password.
struct SignInFixture {
  explicit SignInFixture(bool managed = false) {
    orvex::log::SetMinLogLevel(managed ? orvex::log::LogSeverity::kFatal : orvex::log::LogSeverity::kError);
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    if (managed) {
      std::ofstream(folder + "/web_users.json")
          << R"({"managedByAdmin":true,"users":[{"userId":"operator","hasCompletedSetup":true,"passwordHash":")"
          << WebUserService::hashPassword(kPassword).value_or("") << R"("}]})";
    }
    service = std::make_unique<WebUserService>(
        folder + "/web_users.json",
        orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(),
                                       orvex::IntrameshConfigData::defaults())
            .value());
    if (!managed) {
      const AuthResult created = service->createUser("operator");
      service->resetPassword("operator", created.resetCode, kPassword);
    }
  }
  ~SignInFixture() {
    service.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string folder;
  std::unique_ptr<WebUserService> service;
};

// User listings while another thread signs in without pause: each waits at
// most for the short spells a sign-in holds the main mutex.
void ListUsersDuringSignIns(benchmark::State& state, SignInFixture& fixture) {
  if (!fixture.service->login("operator", kPassword).ok) {
    state.SkipWithError("the password did not sign in");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread signing([&] {
    while (!stop.load()) fixture.service->login("operator", kPassword);
  });
  for (auto _ : state) {
    audio_worker::GetWebUsersResponse users;
    fixture.service->GetUsers(nullptr, nullptr, &users);
    benchmark::DoNotOptimize(users);
  }
  stop = true;
  signing.join();
}

void BM_LocalSignIn(benchmark::State& state) {
  SignInFixture fixture;
  for (auto _ : state) {
    const AuthResult result = fixture.service->login("operator", kPassword);
    if (!result.ok) state.SkipWithError(result.error.c_str());
  }
}
BENCHMARK(BM_LocalSignIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pbkdf2Ceiling(benchmark::State& state) {
  const unsigned char salt[16] = {1, 2, 3};
  unsigned char key[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, salt, sizeof salt, WebUserService::kHashIterations,
                      EVP_sha256(), sizeof key, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2Ceiling)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UserListDuringSignIns(benchmark::State& state) {
  SignInFixture fixture;
  ListUsersDuringSignIns(state, fixture);
}
BENCHMARK(BM_UserListDuringSignIns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UserListDuringCachedSignIns(benchmark::State& state) {
  SignInFixture fixture(true);
  ListUsersDuringSignIns(state, fixture);
}
BENCHMARK(BM_UserListDuringCachedSignIns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
