// File helpers for records that must survive a crash or a power cut: whole writes, synced folders,
// atomic replacement, bounded reads. Errors read like "open <path>: no such file or directory".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

Error PathError(const char* op, const std::string& path, int err);
// The folder part of a path: "." for a bare name, "/" for a file at the root.
std::string Folder(const std::string& path);
// Creates the folder and its parents; an existing folder is no error.
Error MkdirAll(const std::string& path, mode_t mode);
// Writes every byte, retrying short writes and interrupts.
Error WriteAll(int fd, const std::string& data, const std::string& path);
Error WriteAll(int fd, const void* data, std::size_t n, const std::string& path);
// A new or renamed entry lasts a power cut only once its folder is synced too.
Error SyncFolder(const std::string& folder);
Error CloseChecked(int fd, const std::string& path);
// Replaces the file by a synced temporary one renamed over it: a crash leaves the old content or
// the new one, never a mix.
Error WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);
// The whole file, refused when larger than limit bytes.
Result<std::string> ReadFileBounded(const std::string& path, std::size_t limit);

}  // namespace base
