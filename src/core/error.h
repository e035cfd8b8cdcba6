// The error model shared by every component: failures are values.
//
// A fallible function returns Result<T> (std::expected<T, Error>). An Error
// carries its text, wrapped with the step at each level ("create user: ..."),
// the sentinels callers test for (like Go's errors.Is), and, when it came
// straight from the database client, the server's error number.
//
// AppError is the command-level failure {code, key, msg}. An Error built from
// an AppError *is* that AppError; wrapping it turns it into a plain failure
// (the command frame then prints it as "unknown_error").
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora {

// A sentinel is identified by its address: define one per recognisable
// failure, e.g. `inline constexpr Sentinel ErrUnavailable{"quota unavailable"};`.
struct Sentinel {
  const char* text;
};

struct AppError {
  std::string code;
  std::string key;
  std::string msg;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::move(msg)) {}
  Error(std::string msg, const Sentinel& s) : msg_(std::move(msg)), sentinels_{&s} {}
  // From a sentinel alone: the text is the sentinel's own.
  explicit Error(const Sentinel& s) : msg_(s.text), sentinels_{&s} {}
  // An Error that is the given AppError.
  Error(AppError app) : msg_(app.msg), app_(std::move(app)) {}  // NOLINT: implicit on purpose

  const std::string& message() const { return msg_; }
  const char* what() const { return msg_.c_str(); }

  // Is this failure (or one it wraps) the given sentinel?
  bool is(const Sentinel& s) const {
    for (const Sentinel* p : sentinels_)
      if (p == &s) return true;
    return false;
  }
  // Marks this failure as also being the sentinel (Go's %w of a sentinel).
  Error& mark(const Sentinel& s) {
    sentinels_.push_back(&s);
    return *this;
  }

  // The AppError this failure is, when it is one itself (not wrapped).
  const std::optional<AppError>& app() const { return app_; }

  // Server error number when the database server reported this failure
  // (0 otherwise); kept through wrapping like any cause.
  int dbErrno() const { return db_errno_; }
  Error& setDbErrno(int n) {
    db_errno_ = n;
    return *this;
  }

  // "step: cause". Keeps sentinels and the database error number; an
  // AppError that is wrapped is no longer an AppError.
  friend Error wrap(Error e, std::string_view step) {
    Error out = std::move(e);
    out.msg_ = std::string(step) + ": " + out.msg_;
    out.app_.reset();
    return out;
  }
  // Wraps with a full replacement text (for messages of the form "... %w ...").
  friend Error rewrap(Error e, std::string text) {
    Error out = std::move(e);
    out.msg_ = std::move(text);
    out.app_.reset();
    return out;
  }

 private:
  std::string msg_;
  std::vector<const Sentinel*> sentinels_;
  std::optional<AppError> app_;
  int db_errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> fail(AppError app) { return std::unexpected<Error>(Error(std::move(app))); }
inline std::unexpected<Error> fail(std::string code, std::string key, std::string msg) {
  return std::unexpected<Error>(Error(AppError{std::move(code), std::move(key), std::move(msg)}));
}

inline Status ok() { return {}; }

}  // namespace pelmora
