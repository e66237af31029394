#include "shell/process_guard.hpp"

#include <cstdlib>

namespace halvorix::shell {

void close_inspector_access() {
    for (const char* name : kInspectorVariables) ::unsetenv(name);
}

}  // namespace halvorix::shell
