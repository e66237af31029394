/*
 * Keeps the granted paths in one process-wide multiset behind a mutex. Granting, asking and
 * consuming trim the path the same way, so padding makes no difference; beyond that, paths match
 * by exact text.
 */
#include "shell/save_grants.hpp"

#include "common/text.hpp"

#include <mutex>
#include <set>

namespace halvorix::shell {
namespace {

struct Grants {
    std::mutex mu;
    std::multiset<std::string, std::less<>> paths;
};

Grants& grants() {
    static Grants g;
    return g;
}

}  // namespace

void grant_save_path(std::string_view path) {
    const std::string_view p = text::trim_unicode(path);
    if (p.empty()) return;
    auto& g = grants();
    std::lock_guard lk(g.mu);
    g.paths.emplace(p);
}

bool has_save_grant(std::string_view path) {
    auto& g = grants();
    std::lock_guard lk(g.mu);
    return g.paths.find(text::trim_unicode(path)) != g.paths.end();
}

bool consume_save_grant(std::string_view path) {
    auto& g = grants();
    std::lock_guard lk(g.mu);
    auto it = g.paths.find(text::trim_unicode(path));
    if (it == g.paths.end()) return false;
    // Erasing by iterator drops one entry, where erasing by value would drop every equal one: a
    // path granted twice can be consumed twice.
    g.paths.erase(it);
    return true;
}

void clear_save_grants_for_testing() {
    auto& g = grants();
    std::lock_guard lk(g.mu);
    g.paths.clear();
}

}  // namespace halvorix::shell
