#include "SharedLibrary.h"

#include <dlfcn.h>

namespace QX {

SharedLibrary::SharedLibrary(std::initializer_list<const char*> names)
{
    std::string tried;
    for (const char* name : names) {
        handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle)
            return;
        const char* reason = dlerror();
        tried += tried.empty() ? "" : "; ";
        tried += reason ? reason : name;
    }
    message = "cannot open shared library: " + tried;
}

SharedLibrary::~SharedLibrary()
{
    // Kept open for the life of the process: function pointers taken from it
    // may still be held by callers, and unloading buys nothing at exit.
}

void* SharedLibrary::symbol(const char* name)
{
    if (!handle)
        return nullptr;
    dlerror();
    void* address = dlsym(handle, name);
    if (!address)
        message = std::string("missing symbol in shared library: ") + name;
    return address;
}

}  // namespace QX
