// The ready signal on Linux: an eventfd, readable while set.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "host/process/ready_signal.h"

namespace gamedetect::host {
namespace {

class EventFdSignal final : public ReadySignal {
 public:
  explicit EventFdSignal(int fd) : fd_(fd) {}
  ~EventFdSignal() override { ::close(fd_); }
  void set() override {
    if (is_set_) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    is_set_ = true;
  }
  void clear() override {
    if (!is_set_) return;
    uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
    is_set_ = false;
  }
  intptr_t native() const override { return fd_; }

 private:
  int fd_;
  bool is_set_ = false;  // callers hold their own lock around set() and clear()
};

}  // namespace

std::unique_ptr<ReadySignal> ReadySignal::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::make_unique<EventFdSignal>(fd);
}

}  // namespace gamedetect::host
