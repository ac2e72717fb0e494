// Include in exactly one file of a test program that runs the HTTP library's
// server or client threads: it defines the program's ThreadSanitizer defaults.
//
// The HTTP library is a prebuilt, uninstrumented shared library. Its lazily
// built function-local statics are published through guard loads the thread
// sanitizer cannot see, so the first concurrent requests look like races between
// its worker threads. Accesses the library makes itself are not checked; our
// handlers and callbacks still are. tests/tsan.supp says the same for runs
// through scripts/test; this keeps a test program run on its own quiet too.
// Without the sanitizer nothing calls the function.
#pragma once

// The name is the sanitizer runtime's hook, reserved or not.
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
    return "called_from_lib:libcpp-httplib.so.0.11\n";
}
