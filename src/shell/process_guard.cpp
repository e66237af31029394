/*
 * Changes settings of the whole process; both steps against dumps are tried even when the first
 * fails, and only then are their results combined.
 */
#include "shell/process_guard.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>

namespace halvorix::shell {

void close_inspector_access() {
    for (const char* name : kInspectorVariables) ::unsetenv(name);
}

bool keep_memory_out_of_dumps() {
    const rlimit no_core{0, 0};
    const bool limited = ::setrlimit(RLIMIT_CORE, &no_core) == 0;
    const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return limited && undumpable;
}

}  // namespace halvorix::shell
