// A scratch storage folder for the file explorer's and the trash's tests,
// removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/fsaccess/space.h"

namespace pelmora::support {

class FilesTmp {
 public:
  FilesTmp() {
    char tmpl[] = "/tmp/pelmora-files-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    root_ = made ? made : "/tmp";
  }
  ~FilesTmp() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FilesTmp(const FilesTmp&) = delete;
  FilesTmp& operator=(const FilesTmp&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path at(const std::string& rel) const { return root_ / rel; }

  // Writes a file (its folders made as needed).
  void put(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fsaccess::Space space() const {
    auto s = fsaccess::Open(root_.string(), false, -1, -1);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : fsaccess::Space();
  }

 private:
  std::filesystem::path root_;
};

}  // namespace pelmora::support
