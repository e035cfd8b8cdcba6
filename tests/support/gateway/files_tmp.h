// A scratch storage folder for the file explorer's and the trash's tests
// (support/scratch.h), opened as a Space on asking.
#pragma once

#include <gtest/gtest.h>

#include "internal/fsaccess/space.h"
#include "support/scratch.h"

namespace pelmora::support {

class FilesTmp : public Scratch {
 public:
  FilesTmp() : Scratch("pelmora-files") {}

  fsaccess::Space space() const {
    auto s = fsaccess::Open(root().string(), false, -1, -1);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : fsaccess::Space();
  }
};

}  // namespace pelmora::support
