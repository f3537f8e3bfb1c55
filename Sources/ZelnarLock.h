#pragma once
// lockWrapper: the scoped holder with which every lock of the plug-in is
// taken. It locks the mutex on construction and unlocks it when the scope
// ends; it is never copied.

#include <pthread.h>

class lockWrapper {
 public:
  // The result of the lock call goes to *outError when given. A null mutex
  // takes no lock and reports EINVAL.
  explicit lockWrapper(pthread_mutex_t* mutex, int* outError = nullptr);
  explicit lockWrapper(const pthread_mutex_t* mutex, int* outError = nullptr);
  explicit lockWrapper(pthread_mutex_t& mutex, int* outError = nullptr);
  explicit lockWrapper(const pthread_mutex_t& mutex, int* outError = nullptr);
  ~lockWrapper();

  lockWrapper(const lockWrapper&) = delete;
  lockWrapper& operator=(const lockWrapper&) = delete;

  // True when the mutex is held by this holder.
  bool isLocked() const { return m_pMutex != nullptr; }

 private:
  void lock(pthread_mutex_t* mutex, int* outError);

  pthread_mutex_t* m_pMutex = nullptr;  // held mutex; null when none was taken
};

// Initialises a recursive mutex (with its own attribute record). Answers the
// pthread status.
int ZelnarInitRecursiveMutex(pthread_mutex_t* mutex);
