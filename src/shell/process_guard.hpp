#pragma once
// What the release program (a build without automation) does to its own
// process first thing in main, before GTK, WebKit or any other thread starts.

namespace halvorix::shell {

// The names of the environment variables that make WebKit open its remote
// inspector (an unauthenticated server through which any local process could
// run scripts in the page, and so reach every command of the bridge).
inline constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

// Removes those variables from the process environment, so that neither this
// process nor the web processes it starts (they inherit the environment)
// open an inspector, whatever the user's session holds. Call before any
// thread exists: the environment is not thread-safe.
void close_inspector_access();

// Keeps the process's memory (the decrypted key pair while a request is
// signed) out of core files and away from other processes of the user: the
// core file size limit is set to zero (the web processes inherit it) and the
// process is marked non-dumpable (no core file, and its memory and ptrace are
// closed to other processes of the same user). Answers false when either
// step failed. Builds with automation do not call it: WebDriver and
// debuggers attach to the program there.
bool keep_memory_out_of_dumps();

}  // namespace halvorix::shell
