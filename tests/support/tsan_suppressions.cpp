// Linked into the test binaries that run real HTTP servers. The distribution's cpp-httplib is a
// shared library built without ThreadSanitizer, so the synchronisation inside its thread pool is
// invisible to it; races reported with httplib's own frames on top are those, not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n";
}
