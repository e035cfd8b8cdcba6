#include "internal/activity/recorder.h"

#include <gtest/gtest.h>

namespace pelmora::activity {
namespace {

// A handler built without a recorder records nothing and never fails.
TEST(Recorder, AbsentRecorderDoesNothing) {
  Recorder none;
  EXPECT_FALSE(none);
  none.Log(Event{.Account = "alice", .Source = "ftp", .Action = "login"});
  none.LogOnce("ftp|alice|192.0.2.1", std::chrono::minutes(15), Event{.Account = "alice"});
  none.Close();
  none.Close();
}

}  // namespace
}  // namespace pelmora::activity
