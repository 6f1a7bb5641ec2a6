#pragma once
// Bursts of bridge traffic (the list of an account with thousands of
// libraries, a cover request for each of them) leave freed memory in the C
// library's heap, which keeps it for later use while the system still counts
// it as the process's own. Once the traffic has been quiet for a second
// after at least 1 MiB or 256 messages, that memory is handed back.
//
// A header of GLib alone, so the bridge's web process extension shares it.
// Used on the thread of the default main context.
#include <malloc.h>

#include <cstddef>

#include <glib.h>

namespace vkcm {

class QuietHeapTrim {
 public:
  using Trim = void (*)();

  static constexpr std::size_t kBytes = 1024 * 1024;
  static constexpr unsigned kMessages = 256;
  static constexpr unsigned kQuietMs = 1000;

  explicit QuietHeapTrim(Trim trim = &trim_heap) : trim_(trim) {}
  QuietHeapTrim(const QuietHeapTrim&) = delete;
  QuietHeapTrim& operator=(const QuietHeapTrim&) = delete;
  ~QuietHeapTrim() {
    if (source_ != 0) g_source_remove(source_);
  }

  // One message of `bytes` went through.
  void passed(std::size_t bytes) {
    bytes_ += bytes;
    ++messages_;
    last_ = g_get_monotonic_time();
    if (source_ == 0 && (bytes_ >= kBytes || messages_ >= kMessages)) wait(kQuietMs);
  }

 private:
  static void trim_heap() { malloc_trim(0); }

  void wait(unsigned ms) { source_ = g_timeout_add(ms, &QuietHeapTrim::on_timeout, this); }

  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<QuietHeapTrim*>(data);
    self->source_ = 0;
    const gint64 quiet_us = g_get_monotonic_time() - self->last_;
    const gint64 left_us = static_cast<gint64>(kQuietMs) * 1000 - quiet_us;
    // Traffic went on meanwhile: wait until it has been quiet long enough.
    if (left_us > 0) {
      self->wait(static_cast<unsigned>((left_us + 999) / 1000));
      return G_SOURCE_REMOVE;
    }
    self->bytes_ = 0;
    self->messages_ = 0;
    self->trim_();
    return G_SOURCE_REMOVE;
  }

  Trim trim_;
  std::size_t bytes_ = 0;
  unsigned messages_ = 0;
  gint64 last_ = 0;
  guint source_ = 0;
};

}  // namespace vkcm
