#pragma once
// The setup hook: the program's own start-up work, run once by the shell on
// its main thread when the event loop is ready and before the page loads.

#include "common/result.hpp"
#include "shell/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvorix {

Status setup_app(const shell::AppHandle& app);

// The hook's first step: gives the log bus its handle, then repairs the
// state files in the data folder (when there is one), so the repair's lines
// reach the page with the other early lines.
void repair_state_files(const shell::AppHandle& app);

// Measures the exchange clock's offset once; a failure is one warning.
boost::asio::awaitable<void> clock_offset_task(shell::AppHandle app);

}  // namespace halvorix
