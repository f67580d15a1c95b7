// Linked into manless in ThreadSanitizer builds only. mktime and localtime_r refresh glibc's
// time-zone cache under glibc's own lock, which the uninstrumented libc hides from the tool.
extern "C" const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n";
}
