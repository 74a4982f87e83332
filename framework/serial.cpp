// The serial port object and its descriptor: opening and closing it, its notifiers, and the
// hand-over of arrived input to the DataAvailable handler.
//
// A port is one terminal device, opened non-blocking, kept to this program alone (the port
// lock, port_lock.cpp, then the exclusive-use flag on the descriptor) and set to a raw line
// in the chosen format (serial_settings.h: the line's set-up, its putting back, the speeds).
// The service reads and writes the descriptor itself:
// - output goes to the driver from the port's own queue (serial_output.h), as far as the
//   driver takes it at once and the rest when the descriptor turns writable, so XmitWait
//   returns as soon as the driver holds every byte (no wait for the adapter to empty its FIFO);
// - input is read when the descriptor turns readable, and by Poll, which reads once what the
//   driver holds; the line is set so that a read with nothing to read says so (EAGAIN);
// - the end of a connection is what the descriptor tells: a read of 0 or EIO, or a hang-up
//   or error seen by poll(). The port then closes at once and Error is raised once;
// - input waits in a buffer bounded to its newest bytes (serial_input.h);
// - a close lets the output drain for at most kCloseDrainLimit, discards what is left and
//   only then puts back the line as it was found (serial_settings.h), so that no byte
//   leaves at the restored settings and a line held by flow control cannot hold the window.
// Handlers run from posted events, or within a thread's Poll, which input read by the
// notifier may run at once (the notifier hands the threads their turn); a DataAvailable
// handler is never entered twice.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "framework/application.h"
#include "framework/event_loop.h"
#include "framework/open_ports.h"
#include "framework/port_diagnosis.h"
#include "framework/port_lock.h"
#include "framework/scheduler_hooks.h"
#include "framework/serial.h"
#include "framework/serial_input.h"
#include "framework/serial_output.h"
#include "framework/serial_settings.h"
#include "framework/thread.h"

namespace framework {

namespace {

// How long XmitWait waits for a driver that takes nothing (flow control holding the line)
// before it gives up and reports the port.
constexpr std::chrono::milliseconds kStallLimit{5000};
constexpr std::chrono::milliseconds kWaitSlice{50};
constexpr std::chrono::milliseconds kCloseDrainSlice{5};

using detail::ErrnoText;

}  // namespace

class SerialLine;

namespace {

// The lines open in this process, for the ends of the process that no Close reaches. Never
// destroyed: the last exit handlers may still walk it.
std::vector<SerialLine*>& OpenLines() {
  static auto* lines = new std::vector<SerialLine*>;
  return *lines;
}

}  // namespace

// --- the platform side of one Serial ---

class SerialLine : public QObject {
 public:
  explicit SerialLine(Serial* owner) : owner_(owner), alive_(std::make_shared<bool>(true)) {}

  ~SerialLine() override {
    *alive_ = false;
    CloseNow();
  }

  bool IsOpen() const { return fd_ >= 0; }

  bool Open() {
    CloseNow();
    in_.Clear();
    fresh_ = false;
    sentUnread_ = false;
    const std::string path = owner_->port_.Path;
    if (path.empty()) {
      lastError_ = "No serial device belongs to this entry of the port list";
      return false;
    }
    const detail::LineFormat format = Format();
    if (format.bitsPerSecond == 0) {
      lastError_ = "Unknown speed code " + std::to_string(owner_->baud_);
      return false;
    }
    if (!lock_.Take(path, lastError_)) return false;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      lastError_ = detail::OpenFailureText(path, errno);
      lock_.Release();
      return false;
    }
    // The device lock goes with the descriptor; the exclusive-use flag stays on the device
    // until taken off, so it is set only once the device is this program's.
    bool exclusive = false;
    auto fail = [&](std::string why) {
      lastError_ = std::move(why);
      if (exclusive) (void)::ioctl(fd, TIOCNXCL);
      ::close(fd);
      lock_.Release();
      return false;
    };
    std::string held;
    if (!detail::HoldDevice(fd, path, held)) return fail(held);
    if (::ioctl(fd, TIOCEXCL) != 0) return fail(detail::OpenFailureText(path, errno));
    exclusive = true;
    if (!line_.Save(fd)) return fail(detail::OpenFailureText(path, errno));
    if (!line_.Apply(fd, format)) return fail(detail::SetUpFailureText(path, errno));
    // Whatever the device sent before this open belongs to no command of ours.
    (void)::tcflush(fd, TCIFLUSH);
    line_.AskLowLatency(fd);
    fd_ = fd;
    OpenLines().push_back(this);
    reader_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    QObject::connect(reader_, &QSocketNotifier::activated, this, [this] { OnReadable(); });
    writer_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
    writer_->setEnabled(false);
    QObject::connect(writer_, &QSocketNotifier::activated, this, [this] { OnWritable(); });
    lastError_.clear();
    return true;
  }

  void Close() { CloseNow(); }

  void Flush() {
    in_.Clear();
    fresh_ = false;
    sentUnread_ = false;
    out_.Clear();
    if (IsOpen()) {
      (void)::tcflush(fd_, TCIOFLUSH);
      UpdateWriter();
    }
  }

  void Reset() {
    if (IsOpen()) (void)line_.SetSpeed(fd_, Serial::BitsPerSecond(owner_->baud_));
  }

  void Write(const std::string& data) {
    detail::NoteProgress();
    if (!IsOpen()) {
      // A pending report (a hang-up, say) already tells why nothing can be sent.
      if (!errorPosted_) lastError_ = "The serial port is not open";
      QueueError();
      return;
    }
    out_.Append(data);
    Drain();
  }

  void XmitWait() {
    if (!IsOpen()) return;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
      if (Drain()) lastProgress = std::chrono::steady_clock::now();
      if (!IsOpen() || out_.empty()) break;
      const auto idle = std::chrono::steady_clock::now() - lastProgress;
      if (idle >= kStallLimit) {
        lastError_ = "The device took nothing for " +
                     std::to_string(kStallLimit.count() / 1000) +
                     " s (flow control is holding the line)";
        QueueError();
        break;
      }
      // Short slices: a pseudo-terminal (and maybe a driver) frees room without waking
      // poll(), so the write is retried now and then in any case.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit - idle);
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 1, kWaitSlice.count())));
      if (r < 0 && errno != EINTR) {
        EndConnection("Waiting to send failed: " + ErrnoText(errno));
        break;
      }
      if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        EndConnection(HangUpText());
        break;
      }
    }
    sentUnread_ = IsOpen() && OnThreadStack();
  }

  void Poll() {
    if (!IsOpen()) {
      detail::NoteIdlePoll();
      return;
    }
    Drain();
    // Input the notifier read and nobody has announced yet goes on as it is. Right after a
    // thread's send the answer is still on its way (a read would say EAGAIN): counted as
    // idle, the poll sends the thread's give-way through the event loop, whose notifier
    // reads whatever has come by then.
    const bool justSent = std::exchange(sentUnread_, false);
    if (!fresh_ && !justSent) ReadAvailable();
    if (!fresh_) {
      detail::NoteIdlePoll();
      return;
    }
    Deliver(false);
  }

  std::string ReadAll() { return in_.TakeAll(); }
  std::size_t FindPending(const std::string& text) { return in_.Find(text); }
  std::string_view Buffered() const { return in_.View(); }
  std::string LastErrorText() const { return lastError_; }

 private:
  detail::LineFormat Format() const {
    detail::LineFormat f;
    f.bitsPerSecond = Serial::BitsPerSecond(owner_->baud_);
    f.bits = owner_->bits_;
    f.parity = owner_->parity_;
    f.stop = owner_->stop_;
    f.xon = owner_->xon_;
    f.cts = owner_->cts_;
    return f;
  }

  std::string HangUpText() const {
    return "The connection to " + owner_->port_.Path + " ended (the device hung up or went away)";
  }

  // Writes what the driver takes without waiting; true when it took something.
  bool Drain() {
    if (!IsOpen()) return false;
    const detail::OutputQueue::Result r = out_.WriteTo(fd_);
    if (r.error != 0)
      EndConnection(r.error != EIO
                        ? "Writing to " + owner_->port_.Path + " failed: " + ErrnoText(r.error)
                        : HangUpText());
    UpdateWriter();
    return r.progressed;
  }

  void UpdateWriter() {
    const bool want = IsOpen() && !out_.empty();
    if (writer_ && writer_->isEnabled() != want) writer_->setEnabled(want);
  }

  void OnWritable() {
    if (!IsOpen()) return;
    Drain();
  }

  // Reads what the driver holds. A read that fills the buffer is followed by another; a
  // shorter one took everything there was.
  void ReadAvailable() {
    sentUnread_ = false;
    char chunk[16384];
    while (IsOpen()) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        in_.Append(chunk, static_cast<std::size_t>(n));
        fresh_ = true;
        if (static_cast<std::size_t>(n) < sizeof chunk) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      EndConnection(n == 0 || errno == EIO
                        ? HangUpText()
                        : "Reading from " + owner_->port_.Path + " failed: " + ErrnoText(errno));
      return;
    }
  }

  void OnReadable() {
    if (!IsOpen()) return;
    ReadAvailable();
    if (!fresh_) return;
    // A thread that waits takes the input in its own poll, now. What no thread took (none
    // runs, all sleep, a pass that did not poll) is announced from the event loop.
    const std::shared_ptr<bool> alive = alive_;
    if (detail::RunThreadsNow() && !*alive) return;
    if (fresh_) PostDelivery();
  }

  // The end of this connection: no notifier fires for it again, the port is closed now and
  // Error follows from the event loop. Input that came before the end stays readable.
  void EndConnection(const std::string& why) {
    if (!IsOpen()) return;
    lastError_ = why;
    CloseNow();
    QueueError();
  }

  void CloseNow() {
    // Notifiers may be ending inside their own callback: switched off now, deleted later.
    for (QSocketNotifier** n : {&reader_, &writer_}) {
      if (!*n) continue;
      (*n)->setEnabled(false);
      (*n)->deleteLater();
      *n = nullptr;
    }
    PutBack();
    out_.Clear();
  }

 public:
  // Gives the device back as this program found it: what is queued let out for at most
  // kCloseDrainLimit and the rest discarded, then its line settings and low-latency flag,
  // the exclusive-use flag off, the descriptor (and with it the device lock) closed, the
  // lock file gone.
  // Nothing of Qt in it, so that it also serves at an end of the process where Qt can no
  // longer be touched.
  void PutBack() {
    if (fd_ >= 0) {
      // In this order: what is still queued leaves at the program's settings or not at all.
      LetOutputDrain(detail::kCloseDrainLimit);
      line_.PutBack(fd_);
      (void)::ioctl(fd_, TIOCNXCL);
      ::close(fd_);
      fd_ = -1;
      auto& lines = OpenLines();
      lines.erase(std::remove(lines.begin(), lines.end(), this), lines.end());
    }
    lock_.Release();
  }

 private:
  // Gives the program's queue to the driver and waits for the driver to send it, for at most
  // limit. Stops early on a line that has ended; reports nothing (the close is under way).
  void LetOutputDrain(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const detail::OutputQueue::Result sent = out_.WriteTo(fd_);
      if (sent.error != 0) return;  // the line has ended: nothing more can leave
      if (out_.empty() && detail::OutputQueued(fd_) <= 0) return;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      // Wait for room only while the program's queue waits and the last write took
      // something; else sleep a slice, so that a driver that says writable while it
      // takes nothing cannot spin here.
      pollfd p{fd_, static_cast<short>(!out_.empty() && sent.progressed ? POLLOUT : 0), 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min(left, kCloseDrainSlice).count()));
      if (r < 0 && errno != EINTR) return;
      if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    }
  }

  void QueueError() {
    if (errorPosted_) return;
    errorPosted_ = true;
    detail::EnsureQtApplication();
    QMetaObject::invokeMethod(
        this,
        [this] {
          errorPosted_ = false;
          if (!owner_->Error) return;
          Serial* s = owner_;
          Dispatch([s] { s->Error(s); });
        },
        Qt::QueuedConnection);
  }

  void PostDelivery() {
    if (deliveryPosted_) return;
    deliveryPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          deliveryPosted_ = false;
          // A thread is most likely waiting for this input: it goes on now, not at the next
          // turn of the event loop. Nothing of this line is touched after that.
          if (Deliver(true)) (void)detail::RunThreadsNow();
        },
        Qt::QueuedConnection);
  }

  // Raises DataAvailable for input that arrived since the last time. The handler is never
  // entered twice; input that arrives while it runs (its own Poll, say) raises it again
  // once it has returned. True when the handler ran and this line is still there.
  bool Deliver(bool fromEventLoop) {
    if (inHandler_) return false;
    const std::shared_ptr<bool> alive = alive_;
    bool raised = false;
    while (fresh_) {
      fresh_ = false;
      if (!owner_->DataAvailable) break;
      raised = true;
      Serial* s = owner_;
      inHandler_ = true;
      if (fromEventLoop) {
        Dispatch([s] { s->DataAvailable(s); });
      } else {
        struct Leave {
          const std::shared_ptr<bool>& alive;
          bool& flag;
          ~Leave() {
            if (*alive) flag = false;
          }
        } leave{alive, inHandler_};
        s->DataAvailable(s);
      }
      if (!*alive) return false;
      inHandler_ = false;
    }
    return raised;
  }

  Serial* owner_;
  std::shared_ptr<bool> alive_;
  int fd_ = -1;
  detail::LineSettings line_;  // the line as found, put back at close
  detail::PortLock lock_;
  QSocketNotifier* reader_ = nullptr;
  QSocketNotifier* writer_ = nullptr;
  detail::OutputQueue out_;  // written by the program, not yet taken by the driver
  detail::InputBuffer in_;  // arrived, not yet read by the program
  bool fresh_ = false;      // in_ got bytes that DataAvailable has not announced yet
  bool inHandler_ = false;
  bool deliveryPosted_ = false;
  bool errorPosted_ = false;
  bool sentUnread_ = false;  // a thread sent, and nothing was read since
  std::string lastError_;
};

namespace detail {

void PutOpenPortsBack() {
  auto& lines = OpenLines();
  while (!lines.empty()) {
    SerialLine* line = lines.back();
    lines.pop_back();
    line->PutBack();
  }
}

}  // namespace detail

// --- Serial ---

Serial::Serial() = default;
Serial::~Serial() = default;

int Serial::BitsPerSecond(int code) { return detail::BitsPerSecondOfCode(code); }

int Serial::SpeedCode(int bitsPerSecond) { return detail::SpeedCodeOfBitsPerSecond(bitsPerSecond); }

bool Serial::Open() {
  detail::EnsureQtApplication();
  if (!line_) line_ = std::make_unique<SerialLine>(this);
  return line_->Open();
}

bool Serial::IsOpen() const { return line_ && line_->IsOpen(); }

void Serial::Close() {
  if (line_) line_->Close();
}

void Serial::Flush() {
  if (line_) line_->Flush();
}

void Serial::Reset() {
  if (line_) line_->Reset();
}

void Serial::Write(const std::string& data) {
  detail::EnsureQtApplication();
  if (!line_) line_ = std::make_unique<SerialLine>(this);
  line_->Write(data);
}

void Serial::XmitWait() {
  if (line_) line_->XmitWait();
}

void Serial::Poll() {
  if (line_) {
    line_->Poll();
  } else {
    detail::NoteIdlePoll();
  }
}

// Bytes are kept as received; ASCII names those same bytes.
std::string Serial::ReadAll(const TextEncoding*) { return line_ ? line_->ReadAll() : std::string(); }

PendingInput Serial::LookAhead(const TextEncoding*) const { return PendingInput(this); }

std::string_view PendingInput::View() const {
  if (!port_->line_) return {};
  return port_->line_->Buffered();
}

int InStr(const PendingInput& text, const std::string& find) {
  if (!text.port_->line_) return find.empty() ? 1 : 0;
  const std::size_t at = text.port_->line_->FindPending(find);
  return at == std::string::npos ? (find.empty() ? 1 : 0) : static_cast<int>(at) + 1;
}

std::size_t Serial::BytesAvailable() const { return line_ ? line_->Buffered().size() : 0; }

std::string Serial::LastErrorText() const { return line_ ? line_->LastErrorText() : std::string(); }

}  // namespace framework
