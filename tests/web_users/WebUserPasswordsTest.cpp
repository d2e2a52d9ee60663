// Password hashes checked both ways against Debian's python3 hashlib (an
// independent PBKDF2-HMAC-SHA256 and FNV-1a), the checks of stored hashes of
// every form, and reset codes.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>

#include "web_users/WebUserService.h"
#include "support/ShellCommand.h"

namespace web_user_passwords_test {

using orvex::testing::RunShellCommand;

// Python prints "name value" lines: hashes it made (a fixed salt), its FNV-1a
// of "legacy pass", and whether the engine's hash of "correct horse" is right.
std::map<std::string, std::string> PythonOracle(const std::string& engine_hash) {
  // The script travels to the shell inside single quotes, so it must not contain one itself.
  const std::string script = R"PY(
import hashlib, sys
salt = bytes.fromhex("00112233445566778899aabbccddeeff")
for n in (1000, 100000):
    key = hashlib.pbkdf2_hmac("sha256", b"correct horse", salt, n)
    print("py%d pbkdf2_sha256$%d$%s$%s" % (n, n, salt.hex(), key.hex()))
short = hashlib.pbkdf2_hmac("sha256", b"correct horse", salt, 1000, dklen=16)
print("short pbkdf2_sha256$1000$%s$%s" % (salt.hex(), short.hex()))
h = 14695981039346656037
for b in b"legacy pass":
    h = ((h ^ b) * 1099511628211) % (1 << 64)
print("fnv %d" % h)
scheme, count, s, k = sys.argv[1].split("$")
ok = scheme == "pbkdf2_sha256" and count == "100000" and len(s) == 32 and len(k) == 64 and \
     s == s.lower() and k == k.lower() and \
     hashlib.pbkdf2_hmac("sha256", b"correct horse", bytes.fromhex(s), int(count)).hex() == k
print("engine %s" % ("ok" if ok else "wrong"))
)PY";
  // The quotes around the hash matter too: its parts are joined by "$", which the shell would
  // otherwise expand.
  const auto result = RunShellCommand("/usr/bin/python3 -c '" + script + "' '" + engine_hash + "'");
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // the map. On failure the script's error output is shown.
  EXPECT_EQ(result.code, 0) << result.err;
  std::map<std::string, std::string> lines;
  // Reads pairs split at blanks, so neither a name nor a value printed by the script may contain
  // one.
  std::istringstream in(result.out);
  std::string name, value;
  while (in >> name >> value) lines[name] = value;
  return lines;
}

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(WebUserPasswordsTest, HashesAgreeWithPythonBothWaysAndEveryStoredFormIsCheckedAsItShouldBe) {
  const std::optional<std::string> engine_hash = WebUserService::hashPassword("correct horse");
  ASSERT_TRUE(engine_hash);
  // Not const, since operator[] inserts an empty string for a name Python did not print; the
  // comparisons then fail instead of crashing.
  auto python = PythonOracle(*engine_hash);
  // One direction of the check: Python derives the key again from the engine's salt and count. The
  // table below covers the other, with the engine checking Python's hashes.
  EXPECT_EQ(python["engine"], "ok") << *engine_hash;
  // A new salt each time.
  EXPECT_NE(WebUserService::hashPassword("correct horse"), engine_hash);

  const std::string py1000 = python["py1000"];
  const std::string py100000 = python["py100000"];
  // Must equal the salt in the script, because key1000 was derived with it. The damaged rows below
  // can then differ from a valid hash in the one part they name.
  const std::string salt = "00112233445566778899aabbccddeeff";
  // The key is the part after the last "$".
  const std::string key1000 = py1000.substr(py1000.rfind('$') + 1);
  struct Case {
    const char* name;
    std::string stored;
    const char* password;
    bool matches;
    // Whether the stored form should be replaced by a fresh hash. It is true only in rows that
    // match: those with 1000 iterations and the older FNV-1a form. A refused password never asks
    // for it.
    bool rehash;
  };
  const Case cases[] = {
      {"1000 iterations", py1000, "correct horse", true, true},
      {"1000 iterations, wrong password", py1000, "correct horse!", false, false},
      {"100000 iterations", py100000, "correct horse", true, false},
      {"the engine's own", *engine_hash, "correct horse", true, false},
      {"a 16-byte key", python["short"], "correct horse", true, true},
      {"upper-case hex", "pbkdf2_sha256$1000$" + Upper(salt) + "$" + Upper(key1000), "correct horse", true, true},
      {"0 iterations", "pbkdf2_sha256$0$" + salt + "$" + key1000, "correct horse", false, false},
      {"100000001 iterations", "pbkdf2_sha256$100000001$" + salt + "$" + key1000, "correct horse", false, false},
      {"a count followed by a letter", "pbkdf2_sha256$1000a$" + salt + "$" + key1000, "correct horse", false, false},
      {"a signed count", "pbkdf2_sha256$+1000$" + salt + "$" + key1000, "correct horse", false, false},
      {"odd salt digits", "pbkdf2_sha256$1000$" + salt.substr(1) + "$" + key1000, "correct horse", false, false},
      {"empty salt", "pbkdf2_sha256$1000$$" + key1000, "correct horse", false, false},
      {"a salt that is no hex", "pbkdf2_sha256$1000$zz$" + key1000, "correct horse", false, false},
      {"empty key", "pbkdf2_sha256$1000$" + salt + "$", "correct horse", false, false},
      {"another scheme", "pbkdf2_sha1$1000$" + salt + "$" + key1000, "correct horse", false, false},
      {"three parts", "pbkdf2_sha256$1000$" + salt, "correct horse", false, false},
      {"five parts", py1000 + "$", "correct horse", false, false},
      {"older FNV-1a form", python["fnv"], "legacy pass", true, true},
      {"older form, wrong password", python["fnv"], "legacy pas", false, false},
      {"empty stored hash", "", "", false, false},
      {"empty stored hash, any password", "", "anything", false, false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of what is expected, so a call that leaves the flag untouched fails,
    // on refusals as well as on matches.
    bool rehash = !c.rehash;
    EXPECT_EQ(WebUserService::verifyPassword(c.password, c.stored, &rehash), c.matches) << c.name;
    EXPECT_EQ(rehash, c.rehash) << c.name;
  }
  EXPECT_EQ(WebUserService::legacyHashPassword("legacy pass"), python["fnv"]);
  EXPECT_EQ(WebUserService::legacyHashPassword(""), "");
  // An optional equals a plain string only when it holds a value, so a nullopt result would fail
  // here.
  EXPECT_EQ(WebUserService::hashPassword(""), std::string());
}

TEST(WebUserPasswordsTest, HexDecodingTakesEitherCaseAndRefusesOddOrForeignDigits) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(WebUserService::fromHex("", bytes));
  EXPECT_TRUE(bytes.empty());
  // Mixes the cases within one byte: "0a" gives 0x0a and "Ff" gives 0xff.
  EXPECT_TRUE(WebUserService::fromHex("0aFf", bytes));
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0x0a, 0xff}));
  // Three digits make no whole number of bytes.
  EXPECT_FALSE(WebUserService::fromHex("abc", bytes));
  // The first digit is valid and the second is the letter just past "f". What the vector holds
  // after a refusal is not checked, so callers should not count on it.
  EXPECT_FALSE(WebUserService::fromHex("0g", bytes));
}

TEST(WebUserPasswordsTest, ResetCodesUseTheirAlphabetAndMatchWhateverTheirCaseBlanksAndDashes) {
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::set<char> seen;
  // 500 codes of 6 characters give the 3000 draws. With even draws, the chance that some character
  // never appears is far below one in 10^30, so the count of 32 does not fail by luck.
  for (int i = 0; i < 500; ++i) {
    const auto code = WebUserService::generateResetToken();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    for (const char c : *code) {
      EXPECT_NE(alphabet.find(c), std::string::npos) << *code;
      seen.insert(c);
    }
  }
  // 3000 draws of 32 characters: every one turns up.
  EXPECT_EQ(seen.size(), 32u);
  // Letters are raised to upper case and the dash and the blank dropped, so a code typed in groups
  // still matches.
  EXPECT_EQ(WebUserService::normalizeToken("ab3-x y9"), "AB3XY9");
  // The two bytes of a UTF-8 letter are dropped like punctuation, leaving nothing.
  EXPECT_EQ(WebUserService::normalizeToken("\xc3\xa9-!"), "");
}

}  // namespace web_user_passwords_test
