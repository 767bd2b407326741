#pragma once
// Sub-agents run on threads of this process: before velk exits it waits for
// them, so that none is cut off with its manifest still "running".

namespace velk::cli {

// With sub-agents running, says so on standard error and waits for them;
// returns `status` once they have finished. Ctrl-C stops the wait: each
// sub-agent still running is recorded as failed, the commands they run are
// ended, and the process ends at once with status 130.
[[nodiscard]] int finish_subagents_before_exit(int status);

}  // namespace velk::cli
