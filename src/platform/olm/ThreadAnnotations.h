#pragma once

// Clang's thread-safety attributes, so the compiler checks which lock guards
// which member (-Wthread-safety; the CI builds once with it as an error). Other
// compilers see nothing.
//
//   olm::CMutexUtil m_mutex;
//   int m_nCount GUARDED_BY(m_mutex) = 0;
//   void BumpLocked() REQUIRES(m_mutex);   // the caller holds m_mutex
//
//   void Bump() EXCLUDES(m_mutex);          // takes m_mutex: the caller must not hold it
//
// The analysis treats every lock as plain, re-entrant ones too: a function that
// takes the session lock is never called with it held (each has a ...Locked()
// form for callers that hold it), which debug builds check at run time
// (olm/LockOrder.h). ACQUIRED_BEFORE/ACQUIRED_AFTER order two locks; clang checks
// the order (-Wthread-safety-beta) only in a function that takes both.
#if defined(__clang__)
#define TARVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TARVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TARVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TARVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TARVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TARVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARVO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TARVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TARVO_THREAD_ANNOTATION(assert_capability(x))
#define ACQUIRED_BEFORE(...) TARVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TARVO_THREAD_ANNOTATION(no_thread_safety_analysis)
