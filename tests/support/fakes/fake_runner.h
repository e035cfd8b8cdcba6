// A Runner for tests: answers scripted calls and records every call.
//
//   runner::FakeRunner fake;
//   fake.on({"useradd"}, runner::exited(0));
//   fake.on({"repquota", "-v"}, runner::exited(0, "csv..."));
//   fake.once({"testparm"}, runner::exited(1, "", "bad"));  // first call only
//   fake.missing("quotaon");                                // cannot be started
//   ... code under test runs programs through `fake` ...
//   EXPECT_EQ(fake.callsTo("useradd").at(0).argv[1], "-m");
//
// A rule matches a call whose argv begins with the rule's words; the first
// word also matches a program given by path ("useradd" matches
// "/usr/sbin/useradd"). One-shot answers are used first, in the order they
// were added; then the standing rule with the longest matching prefix (the
// latest among equals). An unscripted call fails as a program that cannot be
// started, unless `otherwise` gave a default answer.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runner/runner.h"

namespace pelmora::runner {

// An answer of a program that ran and exited with the status.
inline Output exited(int status, std::string out = {}, std::string err = {}) {
  Output o;
  o.status = status;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// An answer of a program that ran past its time-out and was killed.
inline Output timedOut(std::string out = {}, std::string err = {}) {
  Output o = exited(-1, std::move(out), std::move(err));
  o.timedOut = true;
  return o;
}

class FakeRunner : public Runner {
 public:
  using Handler = std::function<Result<Output>(const Cmd&)>;

  FakeRunner& on(std::vector<std::string> prefix, Output answer) {
    return on(std::move(prefix), constant(std::move(answer)));
  }
  FakeRunner& on(std::vector<std::string> prefix, Handler handler) {
    std::lock_guard lock(mu_);
    standing_.push_back({std::move(prefix), std::move(handler)});
    return *this;
  }
  FakeRunner& once(std::vector<std::string> prefix, Output answer) {
    return once(std::move(prefix), constant(std::move(answer)));
  }
  FakeRunner& once(std::vector<std::string> prefix, Handler handler) {
    std::lock_guard lock(mu_);
    once_.push_back({std::move(prefix), std::move(handler)});
    return *this;
  }
  // The program is not installed: its calls fail as the real runner's would.
  FakeRunner& missing(std::string program) {
    return on({program}, Handler([program](const Cmd&) -> Result<Output> {
                return fail("exec: \"" + program + "\": executable file not found in $PATH");
              }));
  }
  FakeRunner& otherwise(Output answer) {
    std::lock_guard lock(mu_);
    default_ = constant(std::move(answer));
    return *this;
  }

  Result<Output> run(const Cmd& cmd) override {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(cmd);
      handler = pick(cmd.argv);
    }
    if (!handler) return fail("fake runner: no answer scripted for " + describe(cmd.argv));
    return handler(cmd);
  }

  // Every call so far, in order.
  std::vector<Cmd> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls whose argv begins with the prefix (first word matched as above).
  std::vector<Cmd> callsTo(const std::vector<std::string>& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<Cmd> out;
    for (const auto& c : calls_)
      if (matches(prefix, c.argv)) out.push_back(c);
    return out;
  }
  std::vector<Cmd> callsTo(const std::string& program) const { return callsTo(std::vector<std::string>{program}); }
  // The argument vectors of every call, for comparing a whole sequence.
  std::vector<std::vector<std::string>> argvs() const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_) out.push_back(c.argv);
    return out;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // Whether the call's program is `name`, given bare or by path.
  static bool sameProgram(std::string_view rule, std::string_view called) {
    if (rule == called) return true;
    if (rule.find('/') != std::string_view::npos) return false;
    auto slash = called.rfind('/');
    return slash != std::string_view::npos && called.substr(slash + 1) == rule;
  }

  static bool matches(const std::vector<std::string>& prefix, const std::vector<std::string>& argv) {
    if (prefix.empty() || prefix.size() > argv.size()) return false;
    if (!sameProgram(prefix[0], argv[0])) return false;
    for (std::size_t i = 1; i < prefix.size(); ++i)
      if (prefix[i] != argv[i]) return false;
    return true;
  }

  static std::string describe(const std::vector<std::string>& argv) {
    std::string s = "[";
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (i) s += ' ';
      s += argv[i];
    }
    return s + "]";
  }

 private:
  struct Rule {
    std::vector<std::string> prefix;
    Handler handler;
  };

  static Handler constant(Output answer) {
    return [answer = std::move(answer)](const Cmd&) -> Result<Output> { return answer; };
  }

  Handler pick(const std::vector<std::string>& argv) {
    for (auto it = once_.begin(); it != once_.end(); ++it) {
      if (!matches(it->prefix, argv)) continue;
      Handler h = std::move(it->handler);
      once_.erase(it);
      return h;
    }
    const Rule* best = nullptr;
    for (const auto& r : standing_)
      if (matches(r.prefix, argv) && (!best || r.prefix.size() >= best->prefix.size())) best = &r;
    if (best) return best->handler;
    return default_;
  }

  mutable std::mutex mu_;
  std::deque<Rule> once_;
  std::vector<Rule> standing_;
  Handler default_;
  std::vector<Cmd> calls_;
};

}  // namespace pelmora::runner
