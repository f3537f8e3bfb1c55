#include "ZelnarLock.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    // A caller that does not ask for the result counts on the lock: going
    // on without it would let the region run unguarded beside another
    // thread, so the plug-in stops here with the reason in the log.
    if (result != 0 && outError == nullptr) {
      syslog(LOG_ERR, "Zelnar: [ERROR] a lock of the plug-in could not be taken (%s); stopping\n",
             std::strerror(result));
      std::abort();
    }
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
