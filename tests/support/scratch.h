// A scratch folder of one test: made fresh as /tmp/<prefix>-XXXXXX, removed
// with everything in it when the Scratch goes. A folder that cannot be made
// throws (the test fails there), so nothing but the folder made is ever
// removed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora::support {

class Scratch {
 public:
  explicit Scratch(std::string_view prefix = "pelmora-test");
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path at(std::string_view rel) const { return root_ / rel; }

  // Writes a file (its folders made as needed).
  void put(std::string_view rel, std::string_view content) const;
  // A file's whole content ("" when it cannot be read).
  std::string read(std::string_view rel) const;

 private:
  std::filesystem::path root_;
};

}  // namespace pelmora::support
