/*
 * Drives a TerminalKeySource from a pipe instead of a terminal, so each test decides which bytes
 * have arrived and when input ends. The fixture writes to one end; the source reads the other,
 * decodes the bytes into keys, and reports back through two hooks that only count. Stop and resize
 * signals are really raised in the test process and are shared by the whole process, so the
 * fixture's destructor clears the stop signal before the next test.
 */
#include "platform/keyboard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/keycodes.h"
#include "platform/resizesignal.h"
#include "platform/stopsignal.h"

namespace kovra {
namespace {

using namespace keys;

// A key source reading the far end of a pipe that the test types into.
class KeyboardTest : public ::testing::Test {
 protected:
  KeyboardTest() {
    EXPECT_EQ(::pipe(fds_), 0);
    keys_ = std::make_unique<TerminalKeySource>(
        fds_[0], KeyDecoder(), KeyboardHooks{[this] { ++presents_; }, [this] { ++resizes_; }});
  }
  ~KeyboardTest() override {
    ::close(fds_[0]);
    // EndInput leaves -1 here, which keeps a descriptor that is already closed from being closed
    // twice.
    if (fds_[1] >= 0) ::close(fds_[1]);
    ClearStopSignal();
  }
  void Type(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void EndInput() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  int presents_ = 0;
  int resizes_ = 0;
  // Declared after the counters its hooks increment, so it is destroyed before them.
  std::unique_ptr<TerminalKeySource> keys_;
};

TEST_F(KeyboardTest, PollKeyNeverWaits) {
  EXPECT_EQ(keys_->PollKey(), std::nullopt);
  Type("a\x1b[1;5D");
  EXPECT_EQ(keys_->PollKey(), 'a');
  EXPECT_EQ(keys_->PollKey(), kCtrlLeft);
  EXPECT_EQ(keys_->PollKey(), std::nullopt);
}

TEST_F(KeyboardTest, SequenceSplitAcrossReadsIsOneKey) {
  Type("\x1b[1;");
  EXPECT_EQ(keys_->PollKey(), std::nullopt);
  Type("5C\x7f");
  EXPECT_EQ(keys_->WaitKey(), kCtrlRight);
  EXPECT_EQ(keys_->WaitKey(), kBackspace);
}

TEST_F(KeyboardTest, LoneEscIsTheEscKeyOnceTheDelayHasPassed) {
  Type("\x1b");
  EXPECT_EQ(keys_->WaitKey(), kEsc);
}

TEST_F(KeyboardTest, WaitKeyShowsTheScreenFirst) {
  Type("ab");
  keys_->WaitKey();
  keys_->WaitKey();
  EXPECT_EQ(presents_, 2);
}

TEST_F(KeyboardTest, FlushKeysDropsEveryKeyTypedAhead) {
  Type("abc\x1b[D");
  keys_->FlushKeys();
  EXPECT_EQ(keys_->PollKey(), std::nullopt);
  Type("d");
  EXPECT_EQ(keys_->WaitKey(), 'd');
}

TEST_F(KeyboardTest, FlushKeysDropsAKeyStillArriving) {
  Type("\x1b[1;5");
  keys_->FlushKeys();
  // The D completes the flushed Ctrl-Left and must not come out as a letter.
  Type("Dx");
  EXPECT_EQ(keys_->WaitKey(), 'x');
}

TEST_F(KeyboardTest, WaitKeyAnswersEscWhenTheStopSignalIsUp) {
  InstallStopSignals();
  ::raise(SIGTERM);
  // A key is ready to read, yet the stop signal takes precedence over it.
  Type("a");
  EXPECT_EQ(keys_->WaitKey(), kEsc);
  EXPECT_TRUE(StopSignalled());  // left for the run's next poll
}

TEST_F(KeyboardTest, StopSignalEndsAWaitInProgress) {
  InstallStopSignals();
  // Aiming the signal at this thread makes it land on the one blocked in WaitKey, not on the
  // stopper.
  const pthread_t waiting = ::pthread_self();
  std::thread stopper([waiting] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(waiting, SIGHUP);
  });
  EXPECT_EQ(keys_->WaitKey(), kEsc);
  stopper.join();
  EXPECT_TRUE(StopSignalled());
}

TEST_F(KeyboardTest, EndOfInputIsAHangup) {
  InstallStopSignals();
  Type("a");
  EndInput();
  // Bytes written before the close are still delivered; only then does end of input count as a
  // stop.
  EXPECT_EQ(keys_->WaitKey(), 'a');
  EXPECT_EQ(keys_->WaitKey(), kEsc);
  EXPECT_TRUE(StopSignalled());
  EXPECT_EQ(keys_->WaitKey(), kEsc);
}

TEST_F(KeyboardTest, ResizeIsReportedAtTheNextPoll) {
  InstallResizeSignal();
  ::raise(SIGWINCH);
  EXPECT_EQ(keys_->PollKey(), std::nullopt);
  EXPECT_EQ(keys_->PollKey(), std::nullopt);
  EXPECT_EQ(resizes_, 1);
  RemoveResizeSignal();
}

}  // namespace
}  // namespace kovra
