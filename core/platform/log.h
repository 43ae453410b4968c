// A small structured-logging facade: events and spans with a level, a target,
// a message and key/value fields. Nothing is printed unless a sink is installed;
// the library installs none of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorbindb::log {

enum class Level { Debug, Info, Warn };

struct Field {
  std::string key;
  std::string value;
};

// A number as a field value: the shortest text that reads back as the same double.
std::string num(double value);

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  bool span = false;  // true for a span opening (message is the span's name)
};

using Sink = std::function<void(const Event&)>;

// Installs (or with an empty function removes) the process-wide sink.
void set_sink(Sink sink);
bool enabled();
void emit(Event event);

inline void event(Level level, std::string target, std::string message,
                  std::vector<Field> fields = {}) {
  if (!enabled()) return;
  emit(Event{level, std::move(target), std::move(message), std::move(fields), false});
}
inline void info(std::string target, std::string message, std::vector<Field> fields = {}) {
  event(Level::Info, std::move(target), std::move(message), std::move(fields));
}
inline void warn(std::string target, std::string message, std::vector<Field> fields = {}) {
  event(Level::Warn, std::move(target), std::move(message), std::move(fields));
}
inline void debug(std::string target, std::string message, std::vector<Field> fields = {}) {
  event(Level::Debug, std::move(target), std::move(message), std::move(fields));
}

// A span named after an operation; entering emits a span event.
class Span {
 public:
  Span(Level level, std::string target, std::string name, std::vector<Field> fields = {});
};

// Test helper: collects every event while alive, then restores no sink.
class CapturingSink {
 public:
  CapturingSink();
  ~CapturingSink();
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;
  std::vector<Event> events() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorbindb::log
