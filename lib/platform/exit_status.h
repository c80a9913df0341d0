#pragma once
// The end of every program: what it wrote to standard output must have arrived, or the run
// did not do what it said. A main returns platform_exit_status(status).
// An exit hook could not change the status of a run that ends on the fatal path (platform/fatal.h),
// so the check sits on main's own return; that path is a failure already.

// Flushes standard output. When that or any earlier write to it failed, prints
// "Failed to write standard output: <reason>" on standard error and returns 1 (or status, when
// that is already a failure); else returns status.
int platform_exit_status(int status);
