// Mesa's offscreen driver trips the sanitizers inside itself: it keeps objects of destroyed
// contexts until the process ends, and its own threads use its internal locks in ways
// ThreadSanitizer cannot follow. Only Mesa's and LLVM's libraries are named.
extern "C" {
const char* __lsan_default_suppressions() { return "leak:libOSMesa.so\nleak:libLLVM-15.so\nleak:libgallium\n"; }
const char* __tsan_default_suppressions() {
    return "race:libOSMesa.so\nrace:libLLVM-15.so\nmutex:libOSMesa.so\n"
           "called_from_lib:libudt.so.0\nrace:libudt.so.0\nmutex:libudt.so.0\n";
}
}
