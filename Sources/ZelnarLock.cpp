#include "ZelnarLock.h"

#include <cerrno>

lockWrapper::lockWrapper(pthread_mutex_t* mutex, int* outError) { lock(mutex, outError); }

lockWrapper::lockWrapper(const pthread_mutex_t* mutex, int* outError) {
  lock(const_cast<pthread_mutex_t*>(mutex), outError);
}

lockWrapper::lockWrapper(pthread_mutex_t& mutex, int* outError) { lock(&mutex, outError); }

lockWrapper::lockWrapper(const pthread_mutex_t& mutex, int* outError) {
  lock(const_cast<pthread_mutex_t*>(&mutex), outError);
}

lockWrapper::~lockWrapper() {
  if (m_pMutex != nullptr) pthread_mutex_unlock(m_pMutex);
}

void lockWrapper::lock(pthread_mutex_t* mutex, int* outError) {
  int result = EINVAL;
  if (mutex != nullptr) {
    result = pthread_mutex_lock(mutex);
    // Only a mutex that was actually taken is released at the end of the
    // scope.
    if (result == 0) m_pMutex = mutex;
  }
  if (outError != nullptr) *outError = result;
}

int ZelnarInitRecursiveMutex(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return EINVAL;
  pthread_mutexattr_t attributes;
  int result = pthread_mutexattr_init(&attributes);
  if (result != 0) return result;
  result = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (result == 0) result = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return result;
}
