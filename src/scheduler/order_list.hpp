#pragma once
// The one-step change of an order's status on the memory list, shared by the
// commands and the executor.

#include "scheduler/scheduler.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace halvorix::scheduler {

struct Transition {
    enum class Kind { Missing, WrongStatus, Done };
    Kind kind = Kind::Missing;
    ScheduledOrder order;  // as changed (Done) or as found (WrongStatus)
    std::uint64_t epoch = 0;  // the list's epoch when the change was made
};

// Under the list's lock: when the order `id` has exactly the status `from`,
// applies `change` to it. A change is then saved from a copy of the whole
// list (a failed save is logged). Nothing is emitted.
Transition transition_order(const shell::AppHandle& app, const std::string& id, std::string_view from,
                            const std::function<void(ScheduledOrder&)>& change);

// Whether no reset has started since `epoch` was read.
bool is_current_epoch(const shell::AppHandle& app, std::uint64_t epoch);

// upsert_scheduled_order for an execution taken under `epoch`: nothing is
// written (and false answered) once a reset has started since.
bool record_execution(const shell::AppHandle& app, const ScheduledOrder& order, std::uint64_t epoch);

}  // namespace halvorix::scheduler
