/*
 * Holds one process-wide sink behind a mutex, plus an atomic flag so callers can cheaply skip
 * building events. emit copies the shared_ptr under the lock and calls the sink outside it. A sink
 * replaced meanwhile therefore stays alive until its call returns, and a sink that logs does not
 * block on the mutex. CapturingSink installs a sink that appends events into state it shares with
 * that sink.
 */
#include "core/platform/log.h"

#include <atomic>
#include <charconv>
#include <mutex>

namespace quorbindb::log {

std::string num(double value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // If formatting fails, the result is an empty string.
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

namespace {
// The one process-wide logging hook: a sink is a process concern, not an engine's.
std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;
std::atomic<bool> g_enabled{false};
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_sink_mutex);
  if (sink) {
    g_sink = std::make_shared<const Sink>(std::move(sink));
    // The flag changes under the same lock as the pointer, so enabled() follows the last set_sink.
    g_enabled.store(true, std::memory_order_release);
  } else {
    g_sink.reset();
    g_enabled.store(false, std::memory_order_release);
  }
}

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

void emit(Event event) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) (*sink)(event);
}

Span::Span(Level level, std::string target, std::string name, std::vector<Field> fields) {
  if (!enabled()) return;
  emit(Event{level, std::move(target), std::move(name), std::move(fields), true});
}

struct CapturingSink::State {
  mutable std::mutex mutex;
  std::vector<Event> events;
};

CapturingSink::CapturingSink() : state_(std::make_shared<State>()) {
  auto state = state_;
  // The lambda holds its own reference to the state, so a call already in flight when the sink is
  // removed still has a vector to push into.
  set_sink([state](const Event& e) {
    std::lock_guard lock(state->mutex);
    state->events.push_back(e);
  });
}

// Removes whatever sink is installed, not only the one this object set.
CapturingSink::~CapturingSink() { set_sink(nullptr); }

std::vector<Event> CapturingSink::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

}  // namespace quorbindb::log
