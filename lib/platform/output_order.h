#pragma once
// Standard output and standard error arrive in the order they were written wherever they go (a
// pipe, a file, cron, the journal), not only on a terminal: standard output is line-buffered, and
// every write to standard error first flushes it, so a line begun on standard output (several
// messages end without a line break) comes out before the error that follows it.

#include <cstdio>

// Called first in every main, before anything is written. stdout and stderr then name the ordered
// streams.
void platform_order_output();
// The reason the first failed write to standard output failed (0: none failed), kept because a
// line-buffered stream fails line by line, long before the flush at the end that reports it.
int platform_stdout_error();
// Standard error without the flush of standard output, for the progress line: redrawn in place on
// a terminal, it must not push out under itself a line that standard output has only begun.
FILE* platform_progress_stream();
