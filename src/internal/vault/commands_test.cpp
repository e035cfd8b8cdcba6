// How the vault commands name their failures.
#include "internal/vault/commands.h"

#include <gtest/gtest.h>

namespace pelmora::vault {
namespace {

// The component's known errors each have a key of their own; any other error becomes vault_failed
// with its text unchanged.
TEST(VaultError, MapsEachFailureOfTheComponent) {
  struct Case {
    Error err;
    std::string code, key, msg;
  };
  // Each row holds the error, then the code, key and message expected from it.
  const Case cases[] = {
      {Error(ErrUnavailable), "system_error", "vault_unavailable", "encrypted storage is not available on this server"},
      {Error(ErrWrongPassphrase), "unauthorized", "wrong_passphrase", "wrong passphrase"},
      {Error(ErrAlreadyUnlocked), "conflict", "vault_already_unlocked", "the vault is already unlocked"},
      {Error(ErrNotEmpty), "conflict", "storage_not_empty", "the storage must be empty to be encrypted"},
      // Recognised when wrapped too; the text is the failure's own.
      {wrap(Error(ErrWrongPassphrase), "unlock"), "unauthorized", "wrong_passphrase", "unlock: wrong passphrase"},
      {Error("a vault already exists for \"alice\""), "system_error", "vault_failed",
       "a vault already exists for \"alice\""},
      {Error("the vault did not mount in time"), "system_error", "vault_failed", "the vault did not mount in time"},
  };
  for (const Case& c : cases) {
    const AppError a = vaultError(c.err);
    // The rows share these assertions, so the expected message is printed to tell which row
    // failed.
    EXPECT_EQ(a.code, c.code) << c.msg;
    EXPECT_EQ(a.key, c.key) << c.msg;
    EXPECT_EQ(a.msg, c.msg);
  }
}

TEST(VaultError, AnEmptyPassphraseLineIsRefused) {
  EXPECT_TRUE(requirePassphrase("x"));
  // Only an empty line is refused. A single space is a passphrase like any other, so the input
  // must not be trimmed before the check.
  EXPECT_TRUE(requirePassphrase(" "));
  // The flag changes only the wording, so callers can rely on the same code and key in both cases.
  for (bool current : {false, true}) {
    auto s = requirePassphrase("", current);
    ASSERT_FALSE(s);
    ASSERT_TRUE(s.error().app());
    EXPECT_EQ(s.error().app()->code, "validation_error");
    EXPECT_EQ(s.error().app()->key, "passphrase_required");
    EXPECT_EQ(s.error().app()->msg, current ? "the current passphrase must be given on stdin"
                                            : "the passphrase must be given on stdin");
  }
}

}  // namespace
}  // namespace pelmora::vault
