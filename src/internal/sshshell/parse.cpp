// Reading the SSH command line: which tool, with which arguments.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sshshell/sshshell.h"

namespace pelmora::sshshell {

namespace {

// Characters that would make the line more than one plain command if a
// shell ever read it; refused outright instead of being interpreted.
bool refusedOutsideQuotes(char c) {
  // Quotes and backslashes are missing here because split() consumes them before asking. Glob
  // characters are not listed either and stay in the word as plain text.
  switch (c) {
    case ';': case '|': case '&': case '<': case '>': case '$':
    case '(': case ')': case '{': case '}': case '`': case '\n': case '\r':
      return true;
    default:
      return false;
  }
}

// Matched as whole words, so "--delete=yes" does not pass as "--delete". Keep the array size in
// step with the entries: too small does not compile, too large leaves empty entries that an empty
// word would match.
constexpr std::array<std::string_view, 28> rsyncLongExact = {
    "--server",        "--sender",          "--delete",          "--delete-before",  "--delete-during",
    "--delete-after",  "--delete-delay",    "--delete-excluded", "--delete-missing-args",
    "--ignore-errors", "--force",           "--partial",         "--inplace",        "--append",
    "--append-verify", "--numeric-ids",     "--size-only",       "--ignore-times",   "--existing",
    "--ignore-existing", "--remove-source-files", "--no-implied-dirs", "--copy-unsafe-links",
    "--safe-links",    "--munge-links",     "--ignore-missing-args", "--list-only",   "--msgs2stderr",
};

// Only the name before "=" is compared; the value is not examined and may be empty. The bare name
// is not in the exact list, so "--timeout 30" as two words is refused.
constexpr std::array<std::string_view, 14> rsyncLongValued = {
    "--timeout",       "--bwlimit",     "--compress-level", "--skip-compress", "--max-size",
    "--min-size",      "--modify-window", "--checksum-seed", "--max-delete",   "--block-size",
    "--info",          "--debug",       "--checksum-choice", "--compress-choice",
};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view w) {
  for (std::string_view x : list)
    if (x == w) return true;
  return false;
}

// ^-[A-Za-z0-9.]+$, the form of the clusters rsync's client sends its server.
bool rsyncShort(std::string_view w) {
  // A long option fails here because its second "-" is not an allowed character, which sends it on
  // to the lists. A lone "-" is too short.
  if (w.size() < 2 || w[0] != '-') return false;
  for (char c : w.substr(1)) {
    const bool okChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    if (!okChar) return false;
  }
  return true;
}

// -s (--protect-args) makes the server read the rest of its arguments from
// the connection, past this allow-list. In the server's clusters everything
// after an "e" is that option's value (the client's capability letters,
// such as ".iLsfxCIvu"), so only the letters before it are options.
bool protectsArgs(std::string_view cluster) {
  // Needs a non-empty cluster, since substr(1) would throw on an empty one; rsyncShort has already
  // required two characters. "-vse.iL" is caught at "s", while "-e.s" stops at "e" and passes.
  for (char c : cluster.substr(1)) {
    if (c == 'e') return false;
    if (c == 's') return true;
  }
  return false;
}

// A well-formed cluster is settled by the -s check alone, since its other letters are not compared
// with a list. Everything else must be in one of the two lists, chosen by whether it has an "=".
bool rsyncOption(const std::string& w) {
  if (rsyncShort(w)) return !protectsArgs(w);
  const size_t eq = w.find('=');
  if (eq == std::string::npos) return listed(rsyncLongExact, w);
  return listed(rsyncLongValued, std::string_view(w).substr(0, eq));
}

}  // namespace

// Builds words byte by byte with a subset of shell quoting and expands nothing. Neighbouring
// quoted and bare pieces join into one word: a'b c'd gives "ab cd". A blank line gives an empty
// list, not an error.
Result<std::vector<std::string>> split(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;  // a word has begun, even if only with empty quotes
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(cur));
      // A moved-from string has no specified content, so it must be emptied before the next word
      // starts.
      cur.clear();
      inWord = false;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return refuse();
      // The escaped byte is taken before the refusal check below, so a\;b gives the word "a;b".
      cur.push_back(line[i + 1]);
      inWord = true;
      i += 2;
      continue;
    }
    if (c == '\'') {
      // Nothing is special inside single quotes, not even a backslash, so the next single quote
      // always ends the piece.
      const size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return refuse();
      cur.append(line.substr(i + 1, close - i - 1));
      inWord = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      inWord = true;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          const char e = line[i + 1];
          // Inside double quotes a backslash escapes only these four; before any other character
          // it stays in the word, so "\x" keeps both characters.
          if (e == '"' || e == '\\' || e == '$' || e == '`') {
            cur.push_back(e);
            i += 2;
            continue;
          }
        }
        cur.push_back(d);
        ++i;
      }
      // Also reached when the last quote was an escaped one, as in "a\" with nothing after it.
      if (!closed) return refuse();
      continue;
    }
    if (refusedOutsideQuotes(c)) return refuse();
    cur.push_back(c);
    inWord = true;
    ++i;
  }
  if (inWord) words.push_back(std::move(cur));
  return words;
}

// Accepts single-letter options, exactly one -t or -f among them, then exactly one path. It
// expects words[0] to be there, which Parse has checked.
Result<Command> parseSCP(const std::vector<std::string>& words) {
  size_t i = 1;
  bool mode = false;
  for (; i < words.size() && words[i].starts_with("-"); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    // One letter per word, so the cluster "-pt" is refused, as are "-" and "-S/bin/sh".
    if (w.size() != 2) return refuse();
    switch (w[1]) {
      case 't':
      case 'f':
        // Both letters share one flag, so "-t -t" is refused just like "-t -f".
        if (mode) return refuse();
        mode = true;
        break;
      case 'd': case 'p': case 'q': case 'r': case 'v':
        break;
      default:
        return refuse();
    }
  }
  if (!mode) return refuse();
  // The subtraction cannot wrap: i never passes words.size(), even when "--" is the last word.
  if (words.size() - i != 1) return refuse();
  const std::string& path = words[i];
  // Words after "--" skipped the option loop, so a leading dash has to be refused again here.
  if (path.empty() || path[0] == '-') return refuse();
  return Command{.Kind = "scp",
                 .Path = std::string(ScpPath),
                 .Args = std::vector<std::string>(words.begin() + 1, words.end())};
}

// The shortest accepted line has four words: rsync, --server, "." and one path. The first "." ends
// the options, and what follows must be paths.
Result<Command> parseRsync(const std::vector<std::string>& words) {
  if (words.size() < 4 || words[1] != "--server") return refuse();
  size_t i = 2;
  for (; i < words.size() && words[i] != "."; ++i)
    if (!rsyncOption(words[i])) return refuse();
  if (i >= words.size()) return refuse();
  ++i;
  // The length check does not cover this: "rsync --server -v ." has four words but no path.
  if (i >= words.size()) return refuse();
  for (; i < words.size(); ++i)
    if (words[i].empty() || words[i][0] == '-') return refuse();
  return Command{.Kind = "rsync",
                 .Path = std::string(RsyncPath),
                 .Args = std::vector<std::string>(words.begin() + 1, words.end())};
}

// The sftp line is compared raw, before splitting, so an extra space or argument makes it fail.
// For the other tools the first word only selects a parser; the path to run comes from a constant,
// not from the client's text.
Result<Command> Parse(std::string_view line) {
  if (line == SftpServerPath) return Command{.Kind = "sftp", .Path = std::string(SftpServerPath), .Args = {}};
  auto words = split(line);
  if (!words) return fail(words.error());
  if (words->empty()) return refuse();
  if ((*words)[0] == "scp") return parseSCP(*words);
  if ((*words)[0] == "rsync") return parseRsync(*words);
  return refuse();
}

}  // namespace pelmora::sshshell
