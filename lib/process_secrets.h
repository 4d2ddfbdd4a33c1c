#pragma once
// Keeping the process's secrets (keys read from the environment) out of reach of the commands
// it runs and of other processes of its user. Three things expose an environment variable to
// them: the environment itself, which children inherit; /proc/PID/environ, which shows the
// environment block the process started with (removing a variable does not change it); and
// the process's memory, which other processes of the same user can read (/proc/PID/mem,
// ptrace) while it is dumpable.

#include <string_view>

namespace tarvok {

// Removes the variable `name` from the environment. Where its value also stands in the
// process's initial environment block, it is first overwritten there with NUL bytes, so that
// /proc/PID/environ shows the name with no value (even to root, who can read that file of any
// process). Not thread-safe, like setenv: call it before other threads start.
void erase_from_environment(std::string_view name);

// Makes the process undumpable: processes of the same user that are not privileged can no
// longer read its memory or its /proc files (environ, mem, maps), attach to it with ptrace, or
// get a core file of it. A process of root with its capabilities still can. Never fails.
void make_undumpable();

}  // namespace tarvok
