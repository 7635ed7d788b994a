#include "support/thrown-exceptions.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <typeinfo>

namespace {

thread_local long thrownOnThisThread = 0;

using Throw = void (*)(void*, std::type_info*, void (*)(void*));

}  // namespace

// Stands in for the runtime's own, which it then calls: a definition in the program comes
// before the one in libstdc++ for every caller.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
    ++thrownOnThisThread;
    static const Throw runtime = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!runtime) std::abort();
    runtime(thrown, type, destroy);
    std::abort();  // the runtime's never returns
}
}  // namespace __cxxabiv1

namespace testsupport {

long exceptionsThrownOnThisThread() { return thrownOnThisThread; }

}  // namespace testsupport
