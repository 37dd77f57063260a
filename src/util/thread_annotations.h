// Thread-safety annotations: clang's -Wthread-safety checks at compile time that a member
// declared GUARDED_BY(mu) is read and written only with `mu` held, that a function
// declared REQUIRES(mu) is called only with it held and EXCLUDES(mu) only without it,
// and that every lock a function takes is released on every path. Under any other
// compiler the macros expand to nothing. The locks that carry them are util/mutex.h's
// Mutex and MutexLock (libstdc++'s std::mutex carries none). CI's `threads` stage
// builds with clang and -Werror=thread-safety.
//
//   Mutex mu_;
//   int64_t inUse_ GUARDED_BY(mu_) = 0;
//   void evict() REQUIRES(mu_);
//
// NO_THREAD_SAFETY_ANALYSIS turns the check off for one function the analysis cannot
// follow; each use says why in a comment.
#pragma once

#if defined(__clang__)
#define PARCELRY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PARCELRY_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks; `x` names the kind in diagnostics ("mutex").
#define CAPABILITY(x) PARCELRY_THREAD_ANNOTATION(capability(x))
// An RAII class that holds the locks its constructor took until it is destroyed.
#define SCOPED_CAPABILITY PARCELRY_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with lock `x` held.
#define GUARDED_BY(x) PARCELRY_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose target is read and written only with lock `x` held.
#define PT_GUARDED_BY(x) PARCELRY_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock ordering: this lock is taken before / after the locks named.
#define ACQUIRED_BEFORE(...) PARCELRY_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PARCELRY_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the locks named, and still holds them on return.
#define REQUIRES(...) PARCELRY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the locks named (the function takes them itself).
#define EXCLUDES(...) PARCELRY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the locks named (for a member of a lock or a scoped lock without
// arguments: the object itself) and returns with them held.
#define ACQUIRE(...) PARCELRY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the locks named (the object itself when none are).
#define RELEASE(...) PARCELRY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the locks named when it returns `result`.
#define TRY_ACQUIRE(...) PARCELRY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks (or promises) that the caller holds lock `x`.
#define ASSERT_CAPABILITY(x) PARCELRY_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to lock `x`.
#define RETURN_CAPABILITY(x) PARCELRY_THREAD_ANNOTATION(lock_returned(x))

// The function is not checked at all.
#define NO_THREAD_SAFETY_ANALYSIS PARCELRY_THREAD_ANNOTATION(no_thread_safety_analysis)
