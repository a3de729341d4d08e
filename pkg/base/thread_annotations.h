// Lock contracts the compiler checks.
//
// Clang's thread-safety analysis (-Wthread-safety, an error in the clang build) reads these
// attributes: a member declared GUARDED_BY(mu_) cannot be read or written without mu_, a
// function declared REQUIRES(mu_) cannot be called without it, one declared EXCLUDES(mu_) not
// with it. The lock types that carry the capabilities are in pkg/base/mutex.h. Other compilers
// see nothing of it: every macro is empty there.
//
// NO_THREAD_SAFETY_ANALYSIS turns the analysis off for one function. It is for patterns that are
// safe and that the attributes cannot express; every use says why at the spot.
#pragma once

#if defined(__clang__)
#define QUORIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORIX_THREAD_ANNOTATION(x)
#endif

// On a type: its objects are capabilities (locks); the name appears in the messages.
#define CAPABILITY(name) QUORIX_THREAD_ANNOTATION(capability(name))
// On a type: an object that holds a capability for its lifetime (a scoped lock).
#define SCOPED_CAPABILITY QUORIX_THREAD_ANNOTATION(scoped_lockable)

// On a member or global: reading needs the capability held (shared or exclusive), writing
// needs it exclusive.
#define GUARDED_BY(x) QUORIX_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: as GUARDED_BY for what it points to (the pointer itself is free).
#define PT_GUARDED_BY(x) QUORIX_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this capability is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) QUORIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the capabilities, exclusively or at least shared.
#define REQUIRES(...) QUORIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller does not hold the capabilities (the function takes them).
#define EXCLUDES(...) QUORIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes / gives back the capabilities (with no argument: the object itself).
#define ACQUIRE(...) QUORIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUORIX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it takes the capability when it returns `result`.
#define TRY_ACQUIRE(...) QUORIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QUORIX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: the capability is held when it returns (a check, not a lock).
#define ASSERT_CAPABILITY(x) QUORIX_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the named capability.
#define RETURN_CAPABILITY(x) QUORIX_THREAD_ANNOTATION(lock_returned(x))

// On a function: the analysis skips its body. Say why at every use.
#define NO_THREAD_SAFETY_ANALYSIS QUORIX_THREAD_ANNOTATION(no_thread_safety_analysis)
