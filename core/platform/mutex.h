// Locks the compiler can check. libstdc++'s mutexes carry no capability
// attributes, so clang's thread-safety analysis cannot see what they guard;
// these thin wrappers carry them. Under other compilers the attributes
// vanish and the wrappers cost nothing beyond the standard types they hold.
//
// Members name their lock with QDB_GUARDED_BY(lock); functions that expect a
// lock held say QDB_REQUIRES(lock). `make test` runs the analysis.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QDB_THREAD_ATTR(x) __attribute__((x))
#else
#define QDB_THREAD_ATTR(x)
#endif

#define QDB_CAPABILITY(name) QDB_THREAD_ATTR(capability(name))
#define QDB_SCOPED_CAPABILITY QDB_THREAD_ATTR(scoped_lockable)
#define QDB_GUARDED_BY(x) QDB_THREAD_ATTR(guarded_by(x))
#define QDB_PT_GUARDED_BY(x) QDB_THREAD_ATTR(pt_guarded_by(x))
#define QDB_REQUIRES(...) QDB_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define QDB_REQUIRES_SHARED(...) QDB_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define QDB_ACQUIRE(...) QDB_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define QDB_ACQUIRE_SHARED(...) QDB_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define QDB_RELEASE(...) QDB_THREAD_ATTR(release_capability(__VA_ARGS__))
#define QDB_RELEASE_SHARED(...) QDB_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define QDB_RELEASE_GENERIC(...) QDB_THREAD_ATTR(release_generic_capability(__VA_ARGS__))
#define QDB_TRY_ACQUIRE(...) QDB_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define QDB_EXCLUDES(...) QDB_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define QDB_RETURN_CAPABILITY(x) QDB_THREAD_ATTR(lock_returned(x))
#define QDB_NO_THREAD_SAFETY_ANALYSIS QDB_THREAD_ATTR(no_thread_safety_analysis)

namespace quorbindb {

class QDB_CAPABILITY("mutex") Mutex {
 public:
  void lock() QDB_ACQUIRE() { m_.lock(); }
  void unlock() QDB_RELEASE() { m_.unlock(); }
  bool try_lock() QDB_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

class QDB_CAPABILITY("shared_mutex") SharedMutex {
 public:
  void lock() QDB_ACQUIRE() { m_.lock(); }
  void unlock() QDB_RELEASE() { m_.unlock(); }
  void lock_shared() QDB_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() QDB_RELEASE_SHARED() { m_.unlock_shared(); }
  // The standard lock as condition_variable_any waits on it.
  std::shared_mutex& native() { return m_; }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex for its lifetime.
class QDB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QDB_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() QDB_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds a SharedMutex exclusively for its lifetime.
class QDB_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) QDB_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() QDB_RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex shared for its lifetime.
class QDB_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) QDB_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() QDB_RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace quorbindb
