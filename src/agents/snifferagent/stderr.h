#pragma once
// The standard error the process started with, kept before the log file takes descriptors 1 and
// 2, for the messages that must reach the terminal (the refused lock).
namespace zr::agents::snifferagent {

// Duplicates descriptor 2 (close-on-exec); call first thing in main.
void KeepOriginalStderr();
// The kept descriptor, -1 before KeepOriginalStderr.
int OriginalStderr();

}  // namespace zr::agents::snifferagent
