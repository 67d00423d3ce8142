/*
 * Reads bytes from a terminal descriptor and hands them out as key codes, by polling or by
 * waiting. ReadInput feeds the decoder, which may hold back an unfinished sequence until
 * ExpireIfDue finds its delay over. PollKey and WaitKey take from one queue, in the order typed.
 * Once the input has ended, nothing more is read and WaitKey answers Esc.
 */
#include "platform/keyboard.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/keycodes.h"
#include "platform/resizesignal.h"
#include "platform/stopsignal.h"

namespace kovra {

namespace {

int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

TerminalKeySource::TerminalKeySource(int fd, KeyDecoder decoder, KeyboardHooks hooks)
    : fd_(fd), decoder_(std::move(decoder)), hooks_(std::move(hooks)) {}

std::optional<int> TerminalKeySource::PollKey() {
  HandleResize();
  if (InputReady()) ReadInput();
  ExpireIfDue();
  if (queue_.empty()) return std::nullopt;
  int key = queue_.front();
  queue_.pop_front();
  return key;
}

int TerminalKeySource::WaitKey() {
  if (hooks_.beforeWait) hooks_.beforeWait();
  for (;;) {
    HandleResize();
    // Checked ahead of the queue, so a stop or the end of input wins over keys already typed.
    if (StopSignalled() || ended_) return keys::kEsc;
    if (!queue_.empty()) {
      int key = queue_.front();
      queue_.pop_front();
      return key;
    }
    const int timeout = decoder_.HasPending() ? MillisecondsToExpiry() : -1;
    switch (WaitForInput(timeout)) {
      case Wake::kInput:
        ReadInput();
        break;
      case Wake::kTimeout:
        ExpireIfDue();
        break;
      case Wake::kSignal:
        break;
    }
  }
}

void TerminalKeySource::FlushKeys() {
  while (InputReady()) ReadInput();
  // Settles an overdue Esc while the queue is still to be cleared, so that it is dropped too.
  ExpireIfDue();
  queue_.clear();
  decoder_.DiscardPending();
}

// Waits for input with the stop and resize signals let through only inside ppoll, so a signal
// that comes just before the wait still ends it.
TerminalKeySource::Wake TerminalKeySource::WaitForInput(int timeoutMs) {
  sigset_t watched, old;
  sigemptyset(&watched);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&watched, sig);
  pthread_sigmask(SIG_BLOCK, &watched, &old);
  Wake wake = Wake::kSignal;
  // Looked at only once the signals are blocked: an earlier one shows here, and a later one stays
  // pending until ppoll puts the old mask back.
  if (!StopSignalled() && !ResizeSignalled()) {
    pollfd input{fd_, POLLIN, 0};
    timespec limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    int rc = ::ppoll(&input, 1, timeoutMs < 0 ? nullptr : &limit, &old);
    if (rc > 0) wake = Wake::kInput;
    if (rc == 0) wake = Wake::kTimeout;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return wake;
}

bool TerminalKeySource::InputReady() {
  if (ended_) return false;
  pollfd input{fd_, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0;
}

void TerminalKeySource::ReadInput() {
  char buf[256];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    ended_ = true;
    ::raise(SIGHUP);
    return;
  }
  Queue(decoder_.Feed(std::string_view(buf, static_cast<size_t>(n))));
  lastByteMs_ = NowMs();
}

void TerminalKeySource::ExpireIfDue() {
  if (decoder_.HasPending() && (ended_ || MillisecondsToExpiry() == 0)) Queue(decoder_.Expire());
}

int TerminalKeySource::MillisecondsToExpiry() {
  // With the last byte at 1000 and a delay of 50, the time 1030 leaves 20 ms and 1050 leaves 0.
  const int64_t left = lastByteMs_ + kEscDelayMs - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

void TerminalKeySource::HandleResize() {
  // The signal is taken even when no hook is set; left up, it would end each WaitForInput at once
  // and WaitKey would spin.
  if (TakeResizeSignal() && hooks_.resized) hooks_.resized();
}

void TerminalKeySource::Queue(const std::vector<int>& codes) {
  queue_.insert(queue_.end(), codes.begin(), codes.end());
}

}  // namespace kovra
