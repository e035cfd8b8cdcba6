// A gateway login store under watch for tests: every password comparison
// counted, every OnFail call kept, and the failure log written into a folder
// of the test's own.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/bcrypt/bcrypt.h"
#include "internal/gateway/login_store.h"

namespace pelmora::support {

struct FailCall {
  std::string username, login, remote;
  friend bool operator==(const FailCall&, const FailCall&) = default;
};

struct LoginWatch {
  std::vector<FailCall> fails;
  int compares = 0;
  std::string authLog;

  // Points the options' log, failure hook and comparisons at this watch. The
  // watch must outlive the store made from them.
  void attach(gateway::StoreOptions& o, const std::filesystem::path& dir) {
    authLog = (dir / "gateway-auth.log").string();
    o.authLog = authLog;
    o.onFail = [this](const std::string& u, const std::string& l, const std::string& r) {
      fails.push_back({u, l, r});
    };
    o.verifyHash = [this](std::string_view hash, std::string_view pw) {
      ++compares;
      return bcrypt::Verify(hash, pw);
    };
  }

  // Forgets what was seen so far (the log stays).
  void reset() {
    fails.clear();
    compares = 0;
  }

  std::vector<std::string> logLines() const {
    std::ifstream in(authLog);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace pelmora::support
