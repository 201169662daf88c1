#pragma once

// Clang's thread-safety attributes, so the compiler checks which lock guards
// which member (-Wthread-safety; the CI builds once with it as an error). Other
// compilers see nothing.
//
//   olm::CMutexUtil m_mutex;
//   int m_nCount GUARDED_BY(m_mutex) = 0;
//   void BumpLocked() REQUIRES(m_mutex);   // the caller holds m_mutex
//
// The session lock is re-entrant; the analysis treats every lock as plain, so a
// function that takes a lock its caller may hold says nothing about it (no
// EXCLUDES), and re-entry stays unchecked rather than refused.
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
#define NO_THREAD_SAFETY_ANALYSIS TARVO_THREAD_ANNOTATION(no_thread_safety_analysis)
