#include "internal/quota/csv.h"

#include <cstddef>
#include <optional>
#include <utility>

namespace pelmora::quota {

namespace {

// Hands out the text a line at a time, each with its line feed (CRLF read
// as LF); the last line may lack one. nullopt at the end.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  std::optional<std::string> next() {
    if (rest_.empty()) return std::nullopt;
    size_t lf = rest_.find('\n');
    std::string line;
    if (lf == std::string_view::npos) {
      line = std::string(rest_);
      rest_ = {};
      // A carriage return just before the end of the text ends the line too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line = std::string(rest_.substr(0, lf + 1));
    rest_.remove_prefix(lf + 1);
    if (line.size() >= 2 && line[line.size() - 2] == '\r') {
      line.erase(line.size() - 2, 1);
    }
    return line;
  }

 private:
  std::string_view rest_;
};

size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// Reads one record, skipping empty lines. nullopt at the end of the text.
Result<std::optional<CsvRecord>> readRecord(Lines& lines) {
  std::optional<std::string> first;
  for (;;) {
    first = lines.next();
    if (!first) return std::optional<CsvRecord>{};
    if (first->size() == lengthNL(*first)) continue;  // an empty line
    break;
  }

  CsvRecord record;
  std::string owned = std::move(*first);
  std::string_view line = owned;
  for (;;) {
    if (line.empty() || line.front() != '"') {
      size_t comma = line.find(',');
      std::string_view field = line;
      if (comma != std::string_view::npos)
        field = field.substr(0, comma);
      else
        field = field.substr(0, field.size() - lengthNL(field));
      if (field.find('"') != std::string_view::npos) return fail("bare \" in non-quoted field");
      record.emplace_back(field);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
      continue;
    }

    // A quoted field, possibly over several lines.
    line.remove_prefix(1);
    std::string field;
    bool nextField = false;
    for (;;) {
      size_t q = line.find('"');
      if (q != std::string_view::npos) {
        field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        if (!line.empty() && line.front() == '"') {
          field.push_back('"');
          line.remove_prefix(1);
          continue;
        }
        if (!line.empty() && line.front() == ',') {
          line.remove_prefix(1);
          nextField = true;
          break;
        }
        if (line.size() == lengthNL(line)) break;  // the record ends here
        return fail("extraneous or missing \" in quoted-field");
      }
      if (line.empty()) return fail("extraneous or missing \" in quoted-field");
      field.append(line);
      std::optional<std::string> more = lines.next();
      if (!more) return fail("extraneous or missing \" in quoted-field");
      owned = std::move(*more);
      line = owned;
    }
    record.push_back(std::move(field));
    if (!nextField) break;
  }
  return std::optional<CsvRecord>(std::move(record));
}

}  // namespace

Result<std::vector<CsvRecord>> readCsv(std::string_view text) {
  Lines lines(text);
  std::vector<CsvRecord> records;
  for (;;) {
    auto rec = readRecord(lines);
    if (!rec) return fail(std::move(rec.error()));
    if (!*rec) return records;
    if (!records.empty() && (*rec)->size() != records.front().size())
      return fail("wrong number of fields");
    records.push_back(std::move(**rec));
  }
}

}  // namespace pelmora::quota
