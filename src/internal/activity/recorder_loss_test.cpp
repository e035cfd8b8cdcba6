// A batch the database refuses is lost, but never silently.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/activity/recorder.h"

namespace pelmora::activity {
namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Guards against the history losing events with nothing in the log.
TEST(RecorderLoss, LostBatchesWriteOneThrottledLine) {
  auto h = db::OpenWith(db::Settings{.host = "127.0.0.1", .port = 1, .user = "x", .pass = "y", .name = "z"});
  ASSERT_TRUE(h);
  testing::internal::CaptureStderr();
  {
    Recorder r = NewRecorder(*h, RecorderOptions{.tick = std::chrono::milliseconds(5)});
    // Most likely two batches (a tick apart): each lost, one line for both.
    for (int i = 0; i < 3; ++i) r.Log(Event{.Account = "alice", .Source = "webdav", .Action = "login"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.Log(Event{.Account = "alice", .Source = "webdav", .Action = "login"});
    r.Close();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "activity: "), 1u) << err;
  EXPECT_EQ(count(err, " event(s) not recorded: "), 1u) << err;
}

}  // namespace
}  // namespace pelmora::activity
