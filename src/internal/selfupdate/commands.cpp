/*
 * Implements the check and the installation of a release as functions that return a report or a
 * coded error. Both ask the updater for the latest release and compare it with the running
 * version; the check may notify the admins, while the installation applies the release, logs the
 * attempt and, on success, schedules a restart of the services. Logging, notifying and restarting
 * are side steps: their failures are dropped and do not change the result. Database handle, clock
 * and command runner come from the caller, and each can be left unset.
 */
#include "internal/selfupdate/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "core/fd.h"
#include "core/json/value.h"
#include "core/text/go.h"
#include "core/text/line_text.h"
#include "core/text/utf8.h"

namespace pelmora::update {

namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point nowOf(const notify::Clock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

// Every run of white space, line breaks included, as one blank: an error
// of several lines stays one line of the log.
std::string oneLine(std::string_view s) {
  // A blank is only remembered and gets written before the next visible character, which drops
  // white space at both ends: " a\n\n b " becomes "a b".
  std::string out;
  bool pending = false;
  while (!s.empty()) {
    const text::Rune r = text::decodeRune(s);
    if (text::isSpace(r.r)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// A release without change notes gives JSON null, which readers can tell from an empty object.
json::Value changesValue(const selfupdate::Info& info) {
  if (!info.Changes) return nullptr;
  json::Fields f;
  for (const auto& [kind, lines] : *info.Changes) f.set(kind, json::Value(lines));
  return f;
}

Result<selfupdate::Info> offeredRelease(const selfupdate::Updater& u) {
  auto info = u.CheckLatest();
  if (!info) return fail("system_error", "update_check_failed", info.error().message());
  return info;
}

}  // namespace

// Whether an error is present decides between FAILED and ok, even if its text is empty. The
// duration is rounded to whole seconds, and the line carries its own line break because the caller
// writes it as it is.
std::string updateLogLine(std::chrono::system_clock::time_point at, std::string_view from, std::string_view to,
                          std::chrono::nanoseconds elapsed, const std::optional<std::string>& error) {
  std::string line = text::rfc3339(at) + " update " + std::string(from) + " -> " + std::string(to) + " ";
  const std::string d = text::durationText(text::roundDuration(elapsed, 1s));
  if (error)
    line += "FAILED duration=" + d + " error=" + oneLine(*error);
  else
    line += "ok duration=" + d;
  line += '\n';
  return line;
}

void recordUpdate(const std::string& path, std::chrono::system_clock::time_point at, std::string_view from,
                  std::string_view to, std::chrono::nanoseconds elapsed, const std::optional<std::string>& error) {
  const std::string line = updateLogLine(at, from, to, elapsed, error);
  // O_APPEND puts each line at the current end of the file, and O_NOFOLLOW refuses a log path
  // whose last part is a symbolic link. If the file cannot be opened the line is lost, and the
  // outcome of the update stands.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd) return;
  // One write: lines of two attempts never interleave.
  (void)!::write(fd.get(), line.data(), line.size());
}

// The restart is handed to systemd with a delay of five seconds, so this call returns before the
// services go down and the caller can still deliver its report. The restart then does not depend
// on the calling process staying alive.
void restartServices(runner::Runner& r) {
  // --collect: a failed transient unit would otherwise stay loaded under
  // its name and every later restart of that name be refused.
  (void)r.run(
      {.argv = {"systemd-run", "--on-active=5s", "--unit=pelmora-post-update", "--collect", "systemctl", "restart",
                "pelmora-gateway", "pelmora-admin-fpm", "pelmora-user-fpm", "pelmora-api-fpm", "pelmora-broker"},
       .timeout = 60s});
}

Result<Report> CheckReport(const selfupdate::Updater& u, std::string_view running, const db::Opener& open,
                           const notify::Clock& clock) {
  auto info = offeredRelease(u);
  if (!info) return fail(std::move(info.error()));
  // Only a strictly newer release counts. When the running version is equal or ahead, the report
  // is still made, with available set to false.
  const bool available = selfupdate::compareVersions(info->Version, running) > 0;
  if (available && open) {
    // When the database cannot be opened the notification is skipped and the check still succeeds.
    if (auto h = open()) {
      (void)notify::FireAdmins(*h, "update_available", "info",
                               notify::Params{{"version", info->Version}, {"current", std::string(running)}},
                               "/updates", "update:" + info->Version, 365 * 24h, clock);
      h->close();
    }
  }
  json::Fields item{{"current_version", std::string(running)},
                    {"latest_version", info->Version},
                    {"date", info->Date},
                    {"available", available},
                    {"changes", changesValue(*info)}};
  return Report{.items = {std::move(item)},
                .text = "current: " + std::string(running) + ", latest: " + info->Version +
                        ", update available: " + text::boolText(available)};
}

Result<Report> ApplyReport(const selfupdate::Updater& u, std::string_view running, const ApplyEnv& env) {
  auto info = offeredRelease(u);
  if (!info) return fail(std::move(info.error()));
  // Stops before anything is changed or logged, so the log holds only real attempts.
  if (selfupdate::compareVersions(info->Version, running) <= 0)
    return fail("validation_error", "already_up_to_date", "already on version " + std::string(running));

  // The steady clock measures the duration, so a change of the system time during the update
  // cannot distort it. The timestamp in the log comes from the other clock and is taken after the
  // attempt.
  const auto started = std::chrono::steady_clock::now();
  auto applied = u.Apply(*info, running);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!applied) {
    // Refers to the text inside applied, which lives until the return below.
    const std::string& why = applied.error().message();
    recordUpdate(env.logPath, nowOf(env.clock), running, info->Version, elapsed, why);
    if (env.open) {
      // The notification carries a clipped error text; the log line and the returned error keep
      // all of it.
      if (auto h = env.open()) {
        (void)notify::FireAdmins(*h, "update_failed", "danger", notify::Params{{"error", text::clip(why, 200)}},
                                 "/updates", "update-failed:" + info->Version, 20h, env.clock);
        h->close();
      }
    }
    return fail("system_error", "update_apply_failed", why);
  }
  // Logged before the restart is requested, and the restart is reached only after a successful
  // Apply: a failed one has already returned and leaves the services running.
  recordUpdate(env.logPath, nowOf(env.clock), running, info->Version, elapsed, std::nullopt);
  restartServices(env.run ? *env.run : runner::system());
  return Report{
      .items = {json::Fields{{"previous_version", std::string(running)}, {"installed_version", info->Version}}},
      .text = "updated from " + std::string(running) + " to " + info->Version};
}

}  // namespace pelmora::update
